#include "import/sources/skim.h"

#include <cstring>
#include <nlohmann/json.hpp>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/utf8.h"

namespace quorbelin::import::skim {

namespace {

// The same nesting limit as json::parse: a deeper line is refused by both.
constexpr int kMaxDepth = 128;

// The first byte from `p` that ends a plain run of string text: a quote, a backslash, a control
// character or the first byte of a multi-byte character. Tool output inside session files runs
// to megabytes, so the runs are looked at a vector at a time.
const char* plain_end_portable(const char* p, const char* end) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
  for (uint64_t word; end - p >= 8; p += 8) {
    std::memcpy(&word, p, 8);
    uint64_t quote = word ^ (kOnes * '"'), backslash = word ^ (kOnes * '\\');
    uint64_t special =
        ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | ((word - kOnes * 0x20) & ~word) | word;
    if (special & kHighs) break;
  }
  for (; p < end; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
  }
  return p;
}

#if defined(__x86_64__)
// The bytes of 32 that end a plain run. A signed comparison with 0x20 catches both control
// characters and bytes of 0x80 and above.
__attribute__((target("avx2"), always_inline)) inline __m256i special_avx2(const char* at) {
  __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  return _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')),
                                         _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\'))),
                         _mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), v));
}

__attribute__((target("avx2"))) const char* plain_end_avx2(const char* p, const char* end) {
  // Two vectors a round while both are plain, then the one that is not.
  for (; end - p >= 64; p += 64) {
    __m256i both = _mm256_or_si256(special_avx2(p), special_avx2(p + 32));
    if (!_mm256_testz_si256(both, both)) break;
  }
  for (; end - p >= 32; p += 32)
    if (auto mask = static_cast<uint32_t>(_mm256_movemask_epi8(special_avx2(p)))) return p + __builtin_ctz(mask);
  return plain_end_portable(p, end);
}

const char* plain_end_sse2(const char* p, const char* end) {
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
  for (; end - p >= 16; p += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), _mm_cmplt_epi8(v, space));
    if (auto mask = static_cast<uint32_t>(_mm_movemask_epi8(special))) return p + __builtin_ctz(mask);
  }
  return plain_end_portable(p, end);
}

const char* plain_end(const char* p, const char* end) {
  static const auto run = __builtin_cpu_supports("avx2") ? plain_end_avx2 : plain_end_sse2;
  return run(p, end);
}
#else
const char* plain_end(const char* p, const char* end) { return plain_end_portable(p, end); }
#endif

bool is_digit(char c) { return c >= '0' && c <= '9'; }

class Skim {
 public:
  explicit Skim(std::string_view s) : s_(s), p_(s.data()), end_(s.data() + s.size()) {}

  Read run(const Shape& shape, Json& out) {
    ws();
    if (!value(&shape, &out, 0)) return failed();
    ws();
    if (p_ != end_) return failed();
    return Read::Value;
  }

 private:
  std::string_view s_;
  const char* p_;
  const char* end_;
  bool not_utf8_ = false;

  Read failed() const {
    // What failed may lie before a byte that is not UTF-8, which decides for the whole line.
    if (not_utf8_ || !utf8::is_valid(s_)) return Read::NotUtf8;
    return Read::NotJson;
  }

  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // Checks one value; builds it into `out` when `out` is given: whole without a shape, pruned
  // with one.
  bool value(const Shape* shape, Json* out, int depth) {
    if (p_ >= end_) return false;
    if (out && shape && (*p_ == '{' || *p_ == '[')) return *p_ == '{' ? object(*shape, *out, depth + 1) : array(*shape, *out, depth + 1);
    if (out) return whole(*out, depth);
    switch (*p_) {
      case '{': return object_skipped(depth + 1);
      case '[': return array_skipped(depth + 1);
      case '"': return string(nullptr);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  // Checks a value and builds it with json::parse, which keeps the one reader's values exact; a
  // string without escapes is its own text and is taken as it stands.
  bool whole(Json& out, int depth) {
    const char* start = p_;
    if (*p_ == '"') {
      bool escaped = false;
      if (!string(&escaped)) return false;
      if (!escaped) {
        out = std::string(start + 1, p_ - 1);
        return true;
      }
      p_ = start;
    }
    if (!value(nullptr, nullptr, depth)) return false;
    auto parsed = json::parse(std::string_view(start, static_cast<size_t>(p_ - start)));
    if (!parsed) return false;
    out = std::move(*parsed);
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    return true;
  }

  bool number() {
    const char* start = p_;
    if (*p_ == '-') ++p_;
    if (p_ >= end_) return false;
    if (*p_ == '0') {
      ++p_;
      if (p_ < end_ && is_digit(*p_)) return false;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && is_digit(*p_)) ++p_;
    } else {
      return false;
    }
    bool plain = true;
    if (p_ < end_ && *p_ == '.') {
      plain = false;
      const char* digits = ++p_;
      while (p_ < end_ && is_digit(*p_)) ++p_;
      if (p_ == digits) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      plain = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      const char* digits = p_;
      while (p_ < end_ && is_digit(*p_)) ++p_;
      if (p_ == digits) return false;
    }
    // An integer of up to 18 digits always fits; anything else may be out of range, which the
    // one reader decides.
    if (plain && p_ - start <= 18) return true;
    return json::parse(std::string_view(start, static_cast<size_t>(p_ - start))).has_value();
  }

  bool hex4(uint32_t& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i, ++p_) {
      char c = *p_;
      uint32_t d;
      if (c >= '0' && c <= '9') d = static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') d = static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = static_cast<uint32_t>(c - 'A' + 10);
      else return false;
      out = out * 16 + d;
    }
    return true;
  }

  // p_ is on the opening quote. `escaped` (when given) tells whether the text holds an escape.
  bool string(bool* escaped) {
    ++p_;
    while (true) {
      p_ = plain_end(p_, end_);
      if (p_ >= end_) return false;
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c >= 0x80) {
        size_t n = utf8::sequence_length(s_, static_cast<size_t>(p_ - s_.data()));
        if (n == 0) {
          not_utf8_ = true;
          return false;
        }
        p_ += n;
        continue;
      }
      if (c < 0x20) return false;
      if (escaped) *escaped = true;
      if (++p_ >= end_) return false;
      char e = *p_++;
      switch (e) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
        case 'u': {
          uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            uint32_t low;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
          }
          break;
        }
        default: return false;
      }
    }
  }

  // The decoded key at p_: most keys hold no escape and are read as they stand.
  bool key(std::string_view& raw, std::string& decoded) {
    const char* start = p_;
    bool escaped = false;
    if (!string(&escaped)) return false;
    raw = std::string_view(start + 1, static_cast<size_t>(p_ - start - 2));
    if (!escaped) return true;
    auto parsed = json::parse(std::string_view(start, static_cast<size_t>(p_ - start)));
    if (!parsed) return false;
    decoded = parsed->get<std::string>();
    raw = decoded;
    return true;
  }

  // The members of an object, each handed to `member` with its key once p_ is on its value.
  template <class F>
  bool members(int depth, F&& member) {
    if (depth > kMaxDepth) return false;
    ++p_;
    ws();
    if (p_ >= end_) return false;
    if (*p_ == '}') {
      ++p_;
      return true;
    }
    std::string decoded;
    while (true) {
      if (p_ >= end_ || *p_ != '"') return false;
      std::string_view k;
      if (!key(k, decoded)) return false;
      ws();
      if (p_ >= end_ || *p_ != ':') return false;
      ++p_;
      ws();
      if (!member(k)) return false;
      ws();
      if (p_ >= end_) return false;
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      ws();
    }
  }

  template <class F>
  bool items(int depth, F&& item) {
    if (depth > kMaxDepth) return false;
    ++p_;
    ws();
    if (p_ >= end_) return false;
    if (*p_ == ']') {
      ++p_;
      return true;
    }
    while (true) {
      if (!item()) return false;
      ws();
      if (p_ >= end_) return false;
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      ws();
      if (p_ < end_ && *p_ == ']') return false;
    }
  }

  bool object_skipped(int depth) {
    return members(depth, [&](std::string_view) { return value(nullptr, nullptr, depth); });
  }
  bool array_skipped(int depth) {
    return items(depth, [&] { return value(nullptr, nullptr, depth); });
  }

  bool object(const Shape& shape, Json& out, int depth) {
    // The kept members are gathered first: the map's entries have const keys, so growing it
    // would copy every value.
    std::vector<std::pair<std::string, Json>> kept;
    kept.reserve(shape.members.size());
    bool ok = members(depth, [&](std::string_view k) {
      for (const Member& m : shape.members)
        if (m.key == k) {
          Json v;
          if (!value(m.inner, &v, depth)) return false;
          kept.emplace_back(std::string(k), std::move(v));
          return true;
        }
      return value(nullptr, nullptr, depth);
    });
    if (!ok) return false;
    out = Json::object();
    // ordered_map is a vector of pairs; appending to the vector directly keeps a repeated key,
    // as json::parse does.
    using Entries = std::vector<std::pair<const std::string, Json>>;
    auto& entries = static_cast<Entries&>(*out.get_ptr<Json::object_t*>());
    entries.reserve(kept.size());
    for (auto& [k, v] : kept) entries.emplace_back(std::move(k), std::move(v));
    return true;
  }

  bool array(const Shape& shape, Json& out, int depth) {
    out = Json::array();
    return items(depth, [&] {
      Json v;
      if (!value(&shape, &v, depth)) return false;
      out.push_back(std::move(v));
      return true;
    });
  }
};

}  // namespace

Read read(std::string_view line, const Shape& shape, Json& out) { return Skim(line).run(shape, out); }

}  // namespace quorbelin::import::skim
