#include "thumbnail/resample.h"

#include <algorithm>
#include <cmath>

namespace oxvane::thumbnail {
namespace {

constexpr double kSupport = 2;

// The source pixels [first, first + weights.size()) one destination pixel
// reads, with their normalised weights.
struct Taps {
  int first = 0;
  std::vector<float> weights;
};

std::vector<Taps> Distribute(int src_len, int dst_len) {
  const double scale = static_cast<double>(src_len) / dst_len;
  double half_width = kSupport;
  double arg_scale = 1;
  if (scale > 1) {
    half_width *= scale;
    arg_scale = 1 / scale;
  }
  std::vector<Taps> out(static_cast<size_t>(dst_len));
  for (int x = 0; x < dst_len; ++x) {
    const double center = (x + 0.5) * scale - 0.5;
    int i = std::max(0, static_cast<int>(std::floor(center - half_width)));
    int j = std::min(src_len, static_cast<int>(std::ceil(center + half_width)));
    j = std::max(i, j);
    Taps& taps = out[static_cast<size_t>(x)];
    taps.first = i;
    double total = 0;
    std::vector<double> w;
    w.reserve(static_cast<size_t>(j - i));
    for (int k = i; k < j; ++k) {
      double v = CatmullRom((k - center) * arg_scale);
      w.push_back(v);
      total += v;
    }
    // The sum is positive for this kernel; the guard keeps a degenerate row
    // from dividing by zero.
    if (total == 0) total = 1;
    taps.weights.reserve(w.size());
    for (double v : w) taps.weights.push_back(static_cast<float>(v / total));
  }
  return out;
}

uint8_t Clamp8(float v) {
  if (!(v > 0)) return 0;
  if (v >= 255) return 255;
  return static_cast<uint8_t>(v + 0.5f);
}

}  // namespace

double CatmullRom(double t) {
  t = std::abs(t);
  if (t < 1) return (1.5 * t - 2.5) * t * t + 1;
  if (t < 2) return ((-0.5 * t + 2.5) * t - 4) * t + 2;
  return 0;
}

std::vector<uint8_t> ResizeOverWhite(const Image& src, int width, int height) {
  const std::vector<Taps> cols = Distribute(src.width, width);
  const std::vector<Taps> rows = Distribute(src.height, height);
  const bool alpha = src.channels == 4 && src.has_alpha;
  const size_t ch = static_cast<size_t>(src.channels);
  // Horizontal pass: every source row to `width` premultiplied pixels (RGBA,
  // alpha 255 for opaque sources), as floats.
  std::vector<float> tmp(static_cast<size_t>(width) * static_cast<size_t>(src.height) * 4);
  for (int y = 0; y < src.height; ++y) {
    const uint8_t* line = src.pixels.data() + static_cast<size_t>(y) * src.width * ch;
    float* out = tmp.data() + static_cast<size_t>(y) * width * 4;
    for (int x = 0; x < width; ++x) {
      const Taps& t = cols[static_cast<size_t>(x)];
      const uint8_t* p = line + static_cast<size_t>(t.first) * ch;
      float r = 0, g = 0, b = 0, a = 0;
      if (alpha) {
        for (float w : t.weights) {
          float wa = w * p[3];
          r += wa * p[0];
          g += wa * p[1];
          b += wa * p[2];
          a += wa;
          p += 4;
        }
        r *= 1.0f / 255;
        g *= 1.0f / 255;
        b *= 1.0f / 255;
      } else {
        for (float w : t.weights) {
          r += w * p[0];
          g += w * p[1];
          b += w * p[2];
          p += ch;
        }
        a = 255;
      }
      out[0] = r;
      out[1] = g;
      out[2] = b;
      out[3] = a;
      out += 4;
    }
  }
  // Vertical pass, then the white ground under what is not opaque.
  std::vector<uint8_t> result(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
  std::vector<float> acc(static_cast<size_t>(width) * 4);
  for (int y = 0; y < height; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const Taps& t = rows[static_cast<size_t>(y)];
    for (size_t k = 0; k < t.weights.size(); ++k) {
      const float w = t.weights[k];
      const float* in = tmp.data() + static_cast<size_t>(t.first + static_cast<int>(k)) * width * 4;
      for (size_t i = 0; i < acc.size(); ++i) acc[i] += w * in[i];
    }
    uint8_t* out = result.data() + static_cast<size_t>(y) * width * 3;
    for (int x = 0; x < width; ++x) {
      const float* p = acc.data() + static_cast<size_t>(x) * 4;
      // Premultiplied colour plus white times the uncovered share.
      float a = std::clamp(p[3], 0.0f, 255.0f);
      float ground = 255 - a;
      out[0] = Clamp8(std::clamp(p[0], 0.0f, a) + ground);
      out[1] = Clamp8(std::clamp(p[1], 0.0f, a) + ground);
      out[2] = Clamp8(std::clamp(p[2], 0.0f, a) + ground);
      out += 3;
    }
  }
  return result;
}

}  // namespace oxvane::thumbnail
