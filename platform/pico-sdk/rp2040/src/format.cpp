#include "format.h"

#include <stdint.h>
#include <string.h>

namespace pico_format {
namespace {

struct Out {
  Sink sink;
  void* ctx;
  int count;
  void put(char c) {
    sink(c, ctx);
    ++count;
  }
  void repeat(char c, int n) {
    for (int i = 0; i < n; ++i) put(c);
  }
  void write(const char* s, int n) {
    for (int i = 0; i < n; ++i) put(s[i]);
  }
};

struct Spec {
  bool left = false, plus = false, space = false, alt = false, zero = false;
  int width = 0;
  int precision = -1;
  char length = 0;  // 'H' hh, 'h', 'l', 'L' ll, 'j', 'z', 't'
  char conv = 0;
};

// Lays out sign/prefix, zeros and body within the width.
void emit(Out& out, const Spec& sp, const char* prefix, int zeros, const char* body, int body_len) {
  const int prefix_len = static_cast<int>(strlen(prefix));
  int len = prefix_len + zeros + body_len;
  int pad = sp.width > len ? sp.width - len : 0;
  if (!sp.left && !sp.zero) out.repeat(' ', pad);
  out.write(prefix, prefix_len);
  if (!sp.left && sp.zero) out.repeat('0', pad);
  out.repeat('0', zeros);
  out.write(body, body_len);
  if (sp.left) out.repeat(' ', pad);
}

// ---- integers ---------------------------------------------------------------

int to_digits(uint64_t v, unsigned base, bool upper, char* end) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char* p = end;
  while (v != 0) {
    *--p = digits[v % base];
    v /= base;
  }
  return static_cast<int>(end - p);
}

void format_integer(Out& out, Spec sp, uint64_t magnitude, bool negative) {
  const char c = sp.conv;
  const unsigned base = (c == 'o') ? 8 : (c == 'x' || c == 'X' || c == 'p') ? 16 : 10;
  char buf[24];
  char* end = buf + sizeof buf;
  int n = to_digits(magnitude, base, c == 'X', end);
  if (sp.precision >= 0) sp.zero = false;
  const int precision = sp.precision >= 0 ? sp.precision : 1;
  int zeros = precision > n ? precision - n : 0;

  char prefix[3] = {0, 0, 0};
  if (c == 'd' || c == 'i') {
    if (negative)
      prefix[0] = '-';
    else if (sp.plus)
      prefix[0] = '+';
    else if (sp.space)
      prefix[0] = ' ';
  } else if (sp.alt && c == 'o') {
    if (zeros == 0 && (n == 0 || end[-n] != '0')) zeros = 1;
  } else if ((sp.alt && magnitude != 0 && (c == 'x' || c == 'X')) || c == 'p') {
    prefix[0] = '0';
    prefix[1] = c == 'X' ? 'X' : 'x';
  }
  emit(out, sp, prefix, zeros, end - n, n);
}

// ---- exact decimal expansion of doubles --------------------------------------

// Unsigned integer of up to kWords 32-bit words, least significant first.
constexpr int kWords = 36;
struct Big {
  uint32_t w[kWords];
  int used;  // words that may be non-zero

  void set(uint64_t v) {
    memset(w, 0, sizeof w);
    w[0] = static_cast<uint32_t>(v);
    w[1] = static_cast<uint32_t>(v >> 32);
    used = 2;
  }
  void shift_left(int bits) {
    const int words = bits / 32, rest = bits % 32;
    for (int i = kWords - 1; i >= 0; --i) {
      uint64_t hi = i - words >= 0 ? w[i - words] : 0;
      uint64_t lo = i - words - 1 >= 0 ? w[i - words - 1] : 0;
      w[i] = static_cast<uint32_t>(rest == 0 ? hi : (hi << rest) | (lo >> (32 - rest)));
    }
    used = used + words + 1 > kWords ? kWords : used + words + 1;
  }
  bool zero() const {
    for (int i = 0; i < used; ++i)
      if (w[i] != 0) return false;
    return true;
  }
  // Divides by `d`, returning the remainder.
  uint32_t divide(uint32_t d) {
    uint64_t rem = 0;
    for (int i = used - 1; i >= 0; --i) {
      uint64_t cur = (rem << 32) | w[i];
      w[i] = static_cast<uint32_t>(cur / d);
      rem = cur % d;
    }
    return static_cast<uint32_t>(rem);
  }
  void multiply(uint32_t m) {
    uint64_t carry = 0;
    for (int i = 0; i < used; ++i) {
      uint64_t cur = static_cast<uint64_t>(w[i]) * m + carry;
      w[i] = static_cast<uint32_t>(cur);
      carry = cur >> 32;
    }
    if (carry != 0 && used < kWords) w[used++] = static_cast<uint32_t>(carry);
  }
  bool bit(int n) const { return (w[n / 32] >> (n % 32)) & 1u; }
  // Takes off and returns the bits from `n` up.
  uint32_t take_above(int n) {
    uint32_t v = 0;
    for (int b = used * 32 - 1; b >= n; --b) {
      v = (v << 1) | (bit(b) ? 1u : 0u);
      w[b / 32] &= ~(1u << (b % 32));
    }
    return v;
  }
  // -1, 0, 1 as this compares with 2^n.
  int compare_power(int n) const {
    for (int b = used * 32 - 1; b > n; --b)
      if (bit(b)) return 1;
    if (!bit(n)) return -1;
    for (int b = n - 1; b >= 0; --b)
      if (bit(b)) return 1;
    return 0;
  }
};

constexpr int kMaxFraction = 64;

// Integer digits of m × 2^e (e >= 0) into `end`, backwards; returns count.
int big_integer_digits(uint64_t m, int e, char* end) {
  Big b;
  b.set(m);
  b.shift_left(e);
  char* p = end;
  do {
    uint32_t chunk = b.divide(1000000000u);
    bool more = !b.zero();
    for (int i = 0; i < 9 && (more || chunk != 0); ++i) {
      *--p = static_cast<char>('0' + chunk % 10);
      chunk /= 10;
    }
  } while (!b.zero());
  if (p == end) *--p = '0';
  return static_cast<int>(end - p);
}

void format_double(Out& out, Spec sp, double v) {
  uint64_t bits;
  memcpy(&bits, &v, sizeof bits);
  const bool negative = (bits >> 63) != 0;
  const int biased = static_cast<int>((bits >> 52) & 0x7ff);
  uint64_t m = bits & ((uint64_t{1} << 52) - 1);
  const bool upper = sp.conv == 'F';
  char sign[2] = {0, 0};
  if (negative)
    sign[0] = '-';
  else if (sp.plus)
    sign[0] = '+';
  else if (sp.space)
    sign[0] = ' ';

  if (biased == 0x7ff) {
    sp.zero = false;
    const char* text = m != 0 ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf");
    emit(out, sp, sign, 0, text, 3);
    return;
  }
  int e;
  if (biased == 0) {
    e = -1074;
  } else {
    m |= uint64_t{1} << 52;
    e = biased - 1075;
  }
  const int precision = sp.precision >= 0 ? sp.precision : 6;
  const int computed = precision > kMaxFraction ? kMaxFraction : precision;

  // Integer part, as digits at the end of `ibuf`.
  char ibuf[320];
  char* iend = ibuf + sizeof ibuf;
  int ilen;
  Big frac;
  int s = 0;  // the fraction is frac / 2^s
  if (e >= 0) {
    ilen = big_integer_digits(m, e, iend);
    frac.set(0);
  } else {
    s = -e;
    const uint64_t ipart = s < 64 ? m >> s : 0;
    ilen = to_digits(ipart, 10, false, iend);
    if (ilen == 0) {
      iend[-1] = '0';
      ilen = 1;
    }
    frac.set(s < 64 ? m & ((uint64_t{1} << s) - 1) : m);
  }

  char fbuf[kMaxFraction];
  for (int i = 0; i < computed; ++i) {
    frac.multiply(10);
    fbuf[i] = static_cast<char>('0' + (s == 0 ? 0 : frac.take_above(s)));
  }
  // Round the rest: above one half up, exactly one half to even.
  bool up = false;
  if (s > 0 && !frac.zero()) {
    const int c = frac.compare_power(s - 1);
    const char last = computed > 0 ? fbuf[computed - 1] : iend[-1];
    up = c > 0 || (c == 0 && precision <= kMaxFraction && ((last - '0') & 1) != 0);
  }
  char* istart = iend - ilen;
  if (up) {
    int i = computed - 1;
    for (; i >= 0 && fbuf[i] == '9'; --i) fbuf[i] = '0';
    if (i >= 0) {
      ++fbuf[i];
    } else {
      char* p = iend - 1;
      for (; p >= istart && *p == '9'; --p) *p = '0';
      if (p >= istart) {
        ++*p;
      } else {
        *--istart = '1';
        ++ilen;
      }
    }
  }

  const bool point = precision > 0 || sp.alt;
  const int len = static_cast<int>(strlen(sign)) + ilen + (point ? 1 : 0) + precision;
  const int pad = sp.width > len ? sp.width - len : 0;
  if (!sp.left && !sp.zero) out.repeat(' ', pad);
  out.write(sign, static_cast<int>(strlen(sign)));
  if (!sp.left && sp.zero) out.repeat('0', pad);
  out.write(istart, ilen);
  if (point) out.put('.');
  out.write(fbuf, computed);
  out.repeat('0', precision - computed);
  if (sp.left) out.repeat(' ', pad);
}

// ---- the format string -------------------------------------------------------

int parse_number(const char*& p) {
  int n = 0;
  while (*p >= '0' && *p <= '9') {
    if (n < 100000000) n = n * 10 + (*p - '0');
    ++p;
  }
  return n;
}

int64_t signed_arg(char length, va_list& ap) {
  switch (length) {
    case 'H':
      return static_cast<signed char>(va_arg(ap, int));
    case 'h':
      return static_cast<short>(va_arg(ap, int));
    case 'l':
      return va_arg(ap, long);
    case 'L':
      return va_arg(ap, long long);
    case 'j':
      return va_arg(ap, intmax_t);
    case 'z':
    case 't':
      return va_arg(ap, ptrdiff_t);
    default:
      return va_arg(ap, int);
  }
}

uint64_t unsigned_arg(char length, va_list& ap) {
  switch (length) {
    case 'H':
      return static_cast<unsigned char>(va_arg(ap, unsigned));
    case 'h':
      return static_cast<unsigned short>(va_arg(ap, unsigned));
    case 'l':
      return va_arg(ap, unsigned long);
    case 'L':
      return va_arg(ap, unsigned long long);
    case 'j':
      return va_arg(ap, uintmax_t);
    case 'z':
    case 't':
      return va_arg(ap, size_t);
    default:
      return va_arg(ap, unsigned);
  }
}

// Reads one conversion after '%'; false when it is not one we print.
bool parse_spec(const char*& p, Spec& sp, va_list& ap) {
  for (;; ++p) {
    if (*p == '-')
      sp.left = true;
    else if (*p == '+')
      sp.plus = true;
    else if (*p == ' ')
      sp.space = true;
    else if (*p == '#')
      sp.alt = true;
    else if (*p == '0')
      sp.zero = true;
    else
      break;
  }
  if (*p == '*') {
    ++p;
    sp.width = va_arg(ap, int);
    if (sp.width < 0) {
      sp.left = true;
      sp.width = -sp.width;
    }
  } else {
    sp.width = parse_number(p);
  }
  if (*p == '.') {
    ++p;
    if (*p == '*') {
      ++p;
      sp.precision = va_arg(ap, int);
      if (sp.precision < 0) sp.precision = -1;
    } else {
      sp.precision = parse_number(p);
    }
  }
  if (*p == 'h') {
    sp.length = p[1] == 'h' ? 'H' : 'h';
    p += p[1] == 'h' ? 2 : 1;
  } else if (*p == 'l') {
    sp.length = p[1] == 'l' ? 'L' : 'l';
    p += p[1] == 'l' ? 2 : 1;
  } else if (*p == 'j' || *p == 'z' || *p == 't') {
    sp.length = *p++;
  }
  sp.conv = *p;
  if (sp.conv == '\0') return false;
  ++p;
  if (sp.left) sp.zero = false;
  if (sp.plus) sp.space = false;
  return strchr("diuoxXcspfF%", sp.conv) != nullptr;
}

void convert(Out& out, Spec& sp, va_list& ap) {
  switch (sp.conv) {
    case 'd':
    case 'i': {
      const int64_t v = signed_arg(sp.length, ap);
      const uint64_t mag = v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
      format_integer(out, sp, mag, v < 0);
      break;
    }
    case 'u':
    case 'o':
    case 'x':
    case 'X':
      format_integer(out, sp, unsigned_arg(sp.length, ap), false);
      break;
    case 'p': {
      const void* ptr = va_arg(ap, void*);
      if (ptr == nullptr) {
        sp.zero = false;
        emit(out, sp, "", 0, "(nil)", 5);
      } else {
        sp.alt = true;
        format_integer(out, sp, reinterpret_cast<uintptr_t>(ptr), false);
      }
      break;
    }
    case 'c': {
      const char c = static_cast<char>(va_arg(ap, int));
      sp.zero = false;
      emit(out, sp, "", 0, &c, 1);
      break;
    }
    case 's': {
      const char* s = va_arg(ap, const char*);
      if (s == nullptr) s = "(null)";
      int n = 0;
      while (s[n] != '\0' && (sp.precision < 0 || n < sp.precision)) ++n;
      sp.zero = false;
      emit(out, sp, "", 0, s, n);
      break;
    }
    case 'f':
    case 'F':
      format_double(out, sp, va_arg(ap, double));
      break;
    case '%':
      out.put('%');
      break;
    default:
      break;
  }
}

struct BufferCtx {
  char* buf;
  size_t size;
  size_t pos;
};

void buffer_sink(char c, void* ctx) {
  auto* b = static_cast<BufferCtx*>(ctx);
  if (b->pos + 1 < b->size) b->buf[b->pos] = c;
  ++b->pos;
}

}  // namespace

int vformat(Sink sink, void* ctx, const char* fmt, va_list ap) {
  Out out{sink, ctx, 0};
  va_list args;
  va_copy(args, ap);
  for (const char* p = fmt; *p != '\0';) {
    if (*p != '%') {
      out.put(*p++);
      continue;
    }
    const char* start = p++;
    Spec sp;
    if (parse_spec(p, sp, args))
      convert(out, sp, args);
    else
      out.write(start, static_cast<int>(p - start));
  }
  va_end(args);
  return out.count;
}

int vformat_buffer(char* buf, size_t size, const char* fmt, va_list ap) {
  BufferCtx ctx{buf, size, 0};
  const int n = vformat(buffer_sink, &ctx, fmt, ap);
  if (size > 0) buf[ctx.pos < size ? ctx.pos : size - 1] = '\0';
  return n;
}

}  // namespace pico_format
