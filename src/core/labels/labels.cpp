// The labels stage as the pipeline of its steps: the page's labels, their
// strokes on the side the page paints them, the page check, the texts
// measured from the strokes, and the strokes taken out of the drawing.
#include "core/labels/labels_imp.h"

#include "core/extract.h"
#include "core/laid_segments.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>

namespace plotmill {

using namespace labels_detail;

namespace {

// A page's labels are taken when at least this share of them finds its
// strokes, and when the strokes of at least this share of the labels that
// show their capital height agree on it within CAP_SPREAD.
constexpr double MIN_FOUND = 0.5, MIN_CONSISTENT = 0.75, CAP_SPREAD = 0.15;
// The strokes of a label may reach this much further than the page's
// labels reach in the median.
constexpr double REACH_SLACK = 1.2;

// Whether the strokes of `text` reach from the baseline to the capital
// height and no further: capitals, digits or ascenders, and nothing that
// descends or rises above them.
bool shows_capital_height(const std::string& text) {
  bool tall = false;
  for (char c : text) {
    if (std::string_view("gjpqyQ_,;()[]{}|/\\$@~%^").find(c) != std::string_view::npos) return false;
    if ((c & 0x80) != 0) return false;
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || std::string_view("bdfhklt").find(c) != std::string_view::npos)
      tall = true;
  }
  return tall;
}

double norm_deg(double deg) {
  double r = std::fmod(deg, 360.0);
  if (r < 0) r += 360.0;
  if (r >= 360.0) r -= 360.0;
  return std::abs(r) < 1e-9 ? 0.0 : r;
}

// The text without the overline toggles, as its width is measured.
std::string plain(std::string s) {
  for (size_t p; (p = s.find("%%o")) != std::string::npos;) s.erase(p, 3);
  return s;
}

class LabelFinder {
 public:
  LabelFinder(std::span<const pdf::HiddenText> hidden, PagePrimitives& prim)
      : prim_(prim), paths_(prim), labels_(page_labels(hidden, prim.geom)) {
    fill_seqs_.reserve(prim.fills.size());
    for (const Fill& f : prim.fills) fill_seqs_.push_back(f.seq);
    std::sort(fill_seqs_.begin(), fill_seqs_.end());
  }

  LabelResult run() {
    LabelResult out;
    if (!labels_.empty()) {
      find_strokes();
      if (page_check(out)) {
        measure();
        texts(out);
        take_strokes(out);
      }
    }
    out.stats["texts_from_labels"] = out.texts.size();
    out.stats["glyph_paths"] = out.glyph_paths;
    return out;
  }

 private:
  // The strokes of each label on the side where more labels have them,
  // found again once the page's reach is known: what lies past it (a
  // label's arrow drawn right after its text) is no glyph.
  void find_strokes() {
    std::vector<StrokeRun> after = stroke_runs(labels_, paths_, fill_seqs_, Side::After);
    std::vector<StrokeRun> before = stroke_runs(labels_, paths_, fill_seqs_, Side::Before);
    auto found = [](const std::vector<StrokeRun>& r) {
      return std::count_if(r.begin(), r.end(), [](const StrokeRun& s) { return s.found(); });
    };
    const Side side = found(before) > found(after) ? Side::Before : Side::After;
    runs_ = side == Side::Before ? std::move(before) : std::move(after);
    std::vector<double> reach;
    for (size_t k = 0; k < labels_.size(); ++k)
      if (runs_[k].found() && labels_[k].length > 0) reach.push_back(runs_[k].tmax / labels_[k].length);
    if (reach.empty()) return;
    runs_ = stroke_runs(labels_, paths_, fill_seqs_, side, REACH_SLACK * median(reach));
  }

  // Whether the page's invisible texts are its drawn labels.
  bool page_check(LabelResult& out) {
    size_t found = 0;
    std::vector<double> caps;
    for (size_t k = 0; k < labels_.size(); ++k) {
      if (!runs_[k].found()) continue;
      ++found;
      if (shows_capital_height(labels_[k].text)) caps.push_back((runs_[k].vmax - runs_[k].vmin) / labels_[k].size);
    }
    const std::string counts = std::to_string(found) + " of " + std::to_string(labels_.size());
    if (double(found) < MIN_FOUND * double(labels_.size())) {
      out.refused = "invisible texts are not the drawn labels (" + counts + " drawn); texts drawn as strokes kept";
      return false;
    }
    std::vector<double> sorted = caps;
    cap_k_ = median(sorted);
    const auto agree = std::count_if(caps.begin(), caps.end(),
                                     [&](double c) { return std::abs(c - cap_k_) <= CAP_SPREAD * cap_k_; });
    if (!caps.empty() && double(agree) < MIN_CONSISTENT * double(caps.size())) {
      out.refused = "drawn labels differ in proportion from their invisible texts (" + counts +
                    " drawn); texts drawn as strokes kept";
      return false;
    }
    return true;
  }

  // The page's capital height and baseline against the font size, from the
  // labels that show them; without any, each label's own strokes.
  void measure() {
    std::vector<double> base;
    for (size_t k = 0; k < labels_.size(); ++k)
      if (runs_[k].found() && shows_capital_height(labels_[k].text))
        base.push_back(runs_[k].vmin / labels_[k].size);
    measured_ = !base.empty();
    base_k_ = median(base);
  }

  void texts(LabelResult& out) {
    for (size_t k = 0; k < labels_.size(); ++k) {
      if (!runs_[k].found()) continue;
      const Label& l = labels_[k];
      const StrokeRun& r = runs_[k];
      const double h = measured_ ? cap_k_ * l.size : r.vmax - r.vmin;
      const double b = measured_ ? base_k_ * l.size : r.vmin;
      if (!(h > 0)) continue;
      TextItem t;
      t.text = l.text;
      t.x = (l.ox + l.dx * r.tmin + l.ux * b) / double(Q);
      t.y = (l.oy + l.dy * r.tmin + l.uy * b) / double(Q);
      const double x2 = (l.ox + l.dx * r.tmax + l.ux * b) / double(Q);
      const double y2 = (l.oy + l.dy * r.tmax + l.uy * b) / double(Q);
      t.h = h / double(Q);
      t.rot = norm_deg(std::atan2(l.dy, l.dx) * 180.0 / std::numbers::pi);
      const double length = std::hypot(x2 - t.x, y2 - t.y);
      const std::string p = plain(l.text);
      const bool latin = std::none_of(p.begin(), p.end(), [](char c) { return (c & 0x80) != 0; });
      if (latin) {
        // The width of the text in the texts' font at this height.
        const double natural = detail::natural_width(p, t.h / (0.716 * PT2MM), false) * PT2MM;
        if (natural > 0 && length > 0) {
          t.wf = length / natural;
          if (!(t.wf > 0.3 && t.wf < 3.0)) t.wf = 1.0;
        }
      }
      if (length > 0.3 * t.h && p.size() > 1) t.x2 = x2, t.y2 = y2;
      const PathRun& first = paths_.paths()[r.paths.front()];
      t.sid = first.sid;
      t.rgb = prim_.styles[size_t(first.sid)].rgb;
      t.seq = l.seq_first;
      t.font = l.font;
      if (!painted_again(out.texts, t)) out.texts.push_back(std::move(t));
    }
  }

  // A label the page paints twice gives one text.
  static bool painted_again(const std::vector<TextItem>& texts, const TextItem& t) {
    return std::any_of(texts.begin(), texts.end(), [&](const TextItem& o) {
      return o.text == t.text && std::abs(o.rot - t.rot) < 0.01 && std::hypot(o.x - t.x, o.y - t.y) < 0.1 * t.h &&
             std::abs(o.h - t.h) < 0.05 * t.h;
    });
  }

  // The labels' strokes leave the segments for the glyph layer, each path
  // as lines and polylines of its chained rows.
  void take_strokes(LabelResult& out) {
    std::vector<int64_t> taken;
    std::map<int32_t, int64_t> glyph_sid;
    for (size_t k = 0; k < labels_.size(); ++k) {
      for (size_t i : runs_[k].paths) {
        const PathRun& p = paths_.paths()[i];
        taken.push_back(p.seq);
        auto [it, fresh] = glyph_sid.try_emplace(p.sid, int64_t(prim_.styles.size()));
        if (fresh) {
          Style s = prim_.styles[size_t(p.sid)];
          s.glyphs = true;
          prim_.styles.push_back(std::move(s));
        }
        add_path(p, out.glyphs[it->second]);
      }
    }
    out.glyph_paths = int64_t(taken.size());
    std::sort(taken.begin(), taken.end());
    auto is_taken = [&](int64_t seq) { return std::binary_search(taken.begin(), taken.end(), seq); };
    if (!prim_.laid.empty()) {
      filter_laid(prim_.laid, [&](int64_t, int64_t seq, const int64_t*) { return is_taken(seq); });
      return;
    }
    filter_settled(prim_, prim_.sst.size(), [&](size_t i) { return is_taken(prim_.ssq[i]); });
  }

  void add_path(const PathRun& p, std::vector<Entity>& out) const {
    Entity e;
    auto flush = [&] {
      if (e.pts.size() == 4) {
        e.kind = EntityKind::Line;
        e.x1 = e.pts[0], e.y1 = e.pts[1], e.x2 = e.pts[2], e.y2 = e.pts[3];
        e.pts.clear();
      } else if (e.pts.size() > 4) {
        e.kind = EntityKind::Pl;
      } else {
        return;
      }
      e.seq = p.seq;
      out.push_back(std::move(e));
      e = Entity{};
    };
    for (size_t r = p.begin; r < p.end; ++r) {
      const auto s = paths_.row(r);
      const size_t n = e.pts.size();
      if (n == 0 || e.pts[n - 2] != double(s[0]) || e.pts[n - 1] != double(s[1])) {
        flush();
        e.pts = {double(s[0]), double(s[1])};
      }
      e.pts.push_back(double(s[2]));
      e.pts.push_back(double(s[3]));
    }
    flush();
  }

  PagePrimitives& prim_;
  PagePaths paths_;
  std::vector<Label> labels_;
  std::vector<int64_t> fill_seqs_;
  std::vector<StrokeRun> runs_;
  double cap_k_ = 0, base_k_ = 0;
  bool measured_ = false;
};

}  // namespace

LabelResult find_labels(std::span<const pdf::HiddenText> hidden, PagePrimitives& prim) {
  return LabelFinder(hidden, prim).run();
}

}  // namespace plotmill
