// The algebraic least-squares circle of many points (the circle through
// three is inline in the stage's header). Neither judges whether the points
// make an arc; the fits' own tests do.
#include "core/curves/curves_imp.h"

#include <Eigen/Dense>

#include <cmath>
#include <limits>

namespace plotmill::detail {

std::optional<CircleFit> fit_ls(std::span<const double> F) {
  const Eigen::Index n = static_cast<Eigen::Index>(F.size() / 2);
  if (n == 0) return std::nullopt;
  double mx = 0, my = 0;
  for (Eigen::Index k = 0; k < n; ++k) {
    mx += F[2 * k];
    my += F[2 * k + 1];
  }
  mx /= static_cast<double>(n);
  my /= static_cast<double>(n);
  if (!std::isfinite(mx) || !std::isfinite(my)) return std::nullopt;
  Eigen::MatrixXd A(n, 3);
  Eigen::VectorXd rhs(n);
  for (Eigen::Index k = 0; k < n; ++k) {
    const double x = F[2 * k] - mx, y = F[2 * k + 1] - my;
    A(k, 0) = x;
    A(k, 1) = y;
    A(k, 2) = 1.0;
    rhs(k) = -(x * x + y * y);
  }
  // Minimum-norm solution: singular values below eps·max(n, 3) of the
  // largest count as zero, so collinear or repeated points give a definite
  // answer (which the caller's distance checks then reject).
  Eigen::JacobiSVD<Eigen::MatrixXd> svd(A, Eigen::ComputeThinU | Eigen::ComputeThinV);
  if (svd.info() != Eigen::Success) return std::nullopt;
  svd.setThreshold(std::numeric_limits<double>::epsilon() *
                   static_cast<double>(std::max<Eigen::Index>(n, 3)));
  const Eigen::Vector3d s = svd.solve(rhs);
  if (!s.allFinite()) return std::nullopt;
  const double ux = -s(0) / 2.0, uy = -s(1) / 2.0;
  const double r2 = ux * ux + uy * uy - s(2);
  if (!(r2 > 0.0)) return std::nullopt;
  return CircleFit{ux + mx, uy + my, std::sqrt(r2)};
}

}  // namespace plotmill::detail
