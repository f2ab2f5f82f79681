// The tag sink, its number forms, and the encoder from UTF-8 to file bytes.
#include "platform/dxftags.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>

namespace dxf {
namespace {

std::string encoded(std::string_view in, Encoding enc) {
  std::string out;
  encode(in, enc, out);
  return out;
}

// ---------------------------------------------------------------- tag forms

TEST(TagWriter, Reals) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {1, "1.0"},        {0.1, "0.1"},         {-2.5, "-2.5"},        {0, "0.0"},
      {-0.0, "0.0"},     {420, "420.0"},       {123456.789, "123456.789"},
      {1e20, "1.0e+20"}, {-1e20, "-1.0e+20"},  {1.5e-7, "1.5e-07"},   {1e-7, "1.0e-07"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const Case& c : cases) {
    TagCollector out;
    out.tag_real(40, c.v);
    EXPECT_EQ(out.text(), std::string("40\n") + c.text + "\n") << c.v;
    EXPECT_EQ(std::stod(out.text().substr(3)), c.v);
    EXPECT_EQ(real_text(c.v), c.text);
  }
  TagCollector out;
  EXPECT_THROW(out.tag_real(10, std::nan("")), Error);
  EXPECT_THROW(out.tag_real(10, INFINITY), Error);
  EXPECT_THROW(real_text(-INFINITY), Error);
  EXPECT_EQ(out.text(), "");
}

TEST(TagWriter, CodesValuesHandles) {
  TagCollector out;
  out.tag(0, "SECTION");
  out.tag_int(370, -3);
  out.tag_handle(5, 0x2F0);
  out.tag(1, "two\nlines\r");  // must not open a new group
  out.tag_point(10, Vec3{1, 2, 0});
  out.tag_handle(330, 0);
  out.tag_int(1071, INT64_MIN);
  out.tag(2, "");
  EXPECT_EQ(out.text(),
            "0\nSECTION\n370\n-3\n5\n2F0\n1\ntwo lines \n10\n1.0\n20\n2.0\n30\n0.0\n330\n0\n"
            "1071\n-9223372036854775808\n2\n\n");
  EXPECT_EQ(hex(0xABCDEF0123456789), "ABCDEF0123456789");
}

// The fixed form is "%.*f" to the last digit, halves and extremes included.
TEST(TagWriter, FixedAsPrintfWrites) {
  auto fixed = [](double v, int prec) {
    TagCollector out;
    out.tag_fixed(10, v, prec);
    return out.text();
  };
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> mag(-6, 7);
  for (int i = 0; i < 200000; ++i) {
    double v = std::pow(10.0, mag(rng)) * (rng() & 1 ? -1 : 1);
    if (i % 3 == 0) v = std::round(v * 2000) / 2000;  // exact halves at 3 decimals
    for (int prec : {3, 4, 6, 8}) {
      char want[512];
      std::snprintf(want, sizeof want, "10\n%.*f\n", prec, v);
      ASSERT_EQ(fixed(v, prec), want) << v << " prec " << prec;
    }
  }
  for (double v : {0.0, -0.0, 0.0005, 0.0015, 2.5e-4, 1e300, 123456789012.0625}) {
    char want[512];
    std::snprintf(want, sizeof want, "10\n%.3f\n", v);
    EXPECT_EQ(fixed(v, 3), want);
  }
}

// --------------------------------------------------------------- encoding

TEST(Encode, CodePageAndUtf8) {
  struct Case {
    const char* in;
    Encoding enc;
    const char* out;
  } cases[] = {
      {"plain", Encoding::Cp1252, "plain"},
      {"caf\xC3\xA9", Encoding::Cp1252, "caf\xE9"},              // é
      {"\xE2\x82\xAC 5", Encoding::Cp1252, "\x80 5"},            // €
      {"\xC5\x92uvre", Encoding::Cp1252, "\x8Cuvre"},            // Œ
      {"\xE4\xB8\xAD", Encoding::Cp1252, "?"},                   // a CJK ideograph
      {"\xC2\x81", Encoding::Cp1252, "?"},                       // C1 control, not in 1252
      {"\xF0\x9F\x98\x80!", Encoding::Cp1252, "?!"},             // outside the BMP
      {"caf\xC3\xA9 \xE4\xB8\xAD", Encoding::Utf8, "caf\xC3\xA9 \xE4\xB8\xAD"},
      {"bad\xFF" "x", Encoding::Utf8, "bad?x"},                  // invalid byte
      {"\xC3", Encoding::Utf8, "?"},                             // truncated sequence
      {"\xE2\x82x", Encoding::Utf8, "?x"},                       // truncated inside the text
      {"\xF0\x9F\x98", Encoding::Cp1252, "?"},                   // one "?" for the three
      {"\xC0\xAF", Encoding::Utf8, "??"},                        // overlong "/"
      {"\xED\xA0\x80", Encoding::Utf8, "???"},                   // a surrogate
      {"caf\xC3\xA9 \xE2\x82\xAC", Encoding::Ascii, "caf? ?"},
  };
  for (const Case& c : cases) EXPECT_EQ(encoded(c.in, c.enc), c.out) << c.in;
}

TEST(Sink, Encodings) {
  const std::string in = "L\xC3\xA9 \xE2\x82\xAC \xE4\xB8\xAD \xFF";
  struct Case {
    Encoding enc;
    std::string out;
  };
  const Case cases[] = {{Encoding::Utf8, "L\xC3\xA9 \xE2\x82\xAC \xE4\xB8\xAD ?"},
                        {Encoding::Cp1252, "L\xE9 \x80 ? ?"},
                        {Encoding::Ascii, "L? ? ? ?"}};
  for (const auto& c : cases) {
    TagCollector out(c.enc);
    EXPECT_EQ(out.encoding(), c.enc);
    out.tag(1, in);
    out.tag(1, "plain");
    EXPECT_EQ(out.text(), "1\n" + c.out + "\n1\nplain\n");
  }
}

// Flushed at chunk size or only at the end, a file holds the same bytes: no
// UTF-8 sequence is cut where chunks meet, and nothing is lost or doubled.
TEST(Sink, ChunkedOutputIsTheWholeText) {
  std::string chunked;
  size_t flushes = 0;
  TagSink sink(
      [&](std::string_view b) {
        chunked.append(b);
        ++flushes;
      },
      Encoding::Cp1252);
  TagCollector whole(Encoding::Cp1252);
  for (int i = 0; i < 600000; ++i) {
    for (TagSink* s : {&sink, static_cast<TagSink*>(&whole)}) {
      s->tag(1, i % 7 ? "Mur \xC3\xA9t\xC3\xA9 \xE2\x82\xAC" : "bad \xE2\x82");
      s->tag_fixed(10, i * 0.001, 3);
      s->tag_handle(5, static_cast<Handle>(i));
      s->flush_if_full();
    }
  }
  sink.flush();
  EXPECT_GT(flushes, 3u);
  EXPECT_EQ(chunked, whole.text());
  EXPECT_EQ(chunked.substr(0, 23), "1\nbad ?\n10\n0.000\n5\n0\n1\n");
}

}  // namespace
}  // namespace dxf
