/*
 * Keeps a result set as one string of bytes plus a list of cells, and converts a cell when a typed
 * read asks for it. The connection layer calls Reset with the column count, then AddCell in row
 * order, left to right; a RowView finds its cell by index and slices the shared string. The rest
 * are stateless functions: copies and views of parameters, rules for identifiers and texts, the
 * sorting of error numbers, and dates to and from text.
 */
#include "db/types.hpp"

#include <algorithm>

#include "base/strconv.hpp"

#include <charconv>
#include <cstdlib>


namespace db {

using base::Fail;
using Kind = base::Error::Kind;

void Rows::Reset(size_t columns) {
  columns_ = columns;
  cells_.clear();
  data_.clear();
}

// Stores an offset and not a pointer, because data_ may move as it grows. A NULL gets length 0 and
// leaves `data` unread, so only the flag tells it from an empty text.
void Rows::AddCell(const char* data, size_t len, bool null) {
  cells_.push_back({data_.size(), null ? 0 : len, null});
  if (!null) data_.append(data, len);
}

bool RowView::IsNull(size_t col) const {
  return rows_->cells_[index_ * rows_->columns_ + col].null;
}

std::string_view RowView::Raw(size_t col) const {
  const Rows::Cell& c = rows_->cells_[index_ * rows_->columns_ + col];
  return std::string_view(rows_->data_).substr(c.offset, c.length);
}

Error RowView::NullError(size_t col, std::string_view type) const {
  return Error(fmt::format("column {}: converting NULL to {} is unsupported", col, type),
               Kind::kConversion);
}

Result<std::string> RowView::Text(size_t col) const {
  if (IsNull(col)) return tl::unexpected(NullError(col, "string"));
  return std::string(Raw(col));
}

Result<int64_t> RowView::Int(size_t col) const {
  if (IsNull(col)) return tl::unexpected(NullError(col, "int64"));
  return base::ParseInt64(Raw(col)).map_error(
      [col](const Error& e) { return e.Wrap(fmt::format("column {}", col)); });
}

Result<double> RowView::Double(size_t col) const {
  if (IsNull(col)) return tl::unexpected(NullError(col, "double"));
  std::string_view s = Raw(col);
  double v = 0;
  // from_chars stops at the first character it can't use, so `end` must reach the end of the text:
  // "12.5" passes, "12.5kg" does not.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
    return Fail(fmt::format("column {}: converting \"{}\" to double: invalid syntax", col, s),
                Kind::kConversion);
  }
  return v;
}

Result<std::optional<std::string>> RowView::NullableText(size_t col) const {
  if (IsNull(col)) return std::optional<std::string>();
  return std::optional<std::string>(std::string(Raw(col)));
}

Result<std::optional<int64_t>> RowView::NullableInt(size_t col) const {
  if (IsNull(col)) return std::optional<int64_t>();
  return Int(col).map([](int64_t v) { return std::optional<int64_t>(v); });
}

Result<Time> RowView::Timestamp(size_t col) const {
  if (IsNull(col)) return tl::unexpected(NullError(col, "time"));
  return ParseDateTime(Raw(col)).map_error([col](const Error& e) { return e.Wrap(fmt::format("column {}", col)); });
}

ValorPropio Poseer(const Param& p) {
  return std::visit(
      [](const auto& v) -> ValorPropio {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string_view>) {
          return std::string(v);
        } else {
          return v;
        }
      },
      p);
}

Param Ver(const ValorPropio& v) {
  return std::visit(
      [](const auto& x) -> Param {
        // x refers to the string inside `v`, so the view points there and not at a copy that would
        // die with the lambda.
        if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::string>) {
          return std::string_view(x);
        } else {
          return x;
        }
      },
      v);
}

bool MismaCuenta(const DBConfig& a, const DBConfig& b) {
  // With the database made equal, the defaulted comparison covers every other field, time-outs and
  // TLS included.
  DBConfig otra = b;
  otra.Database = a.Database;
  return a == otra;
}

std::string_view EnText(std::string_view texto) {
  if (texto.size() <= kBytesText) return texto;
  // Byte n is the first one cut off. When a 3-byte character starts at 65534, byte 65535 continues
  // it, so n steps back to 65534 and the whole character goes.
  size_t n = kBytesText;
  // Back to the first byte of a character (not a continuation byte 10xxxxxx).
  while (n > 0 && (static_cast<unsigned char>(texto[n]) & 0xC0) == 0x80) --n;
  return texto.substr(0, n);
}

std::string Plegado(std::string_view ident) {
  std::string s(ident);
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool FueraDeLosNombres(std::string_view name) {
  // In UTF-8 only the lead byte of a 4-byte character is 0xF0 or above, so one byte decides. The
  // cast matters where char is signed.
  return std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0xF0; });
}

std::string QuoteIdentifier(std::string_view name) {
  std::string q;
  q.reserve(name.size() + 2);
  q += '`';
  for (char c : name) {
    if (c == '`') q += '`';
    q += c;
  }
  q += '`';
  return q;
}

bool IsClientErrorCode(unsigned code) {
  return (code >= 2000 && code <= 2999) || (code >= 5000 && code <= 5999);
}

bool IsConnectionLostCode(unsigned code) {
  return IsClientErrorCode(code) || code == kErConnectionKilled || code == kErServerShutdown;
}

bool IsRefusedWithoutEffect(unsigned code) {
  return code == kErLockDeadlock || code == kErLockWaitTimeout || code == kErNodoNoListo;
}

unsigned LimiteServidor(const Timeouts& t) {
  // Also keeps the unsigned subtraction below from wrapping at 0. A read limit of 60 gives 60 - 10
  // = 50; one of 5 gives 5 - 1 = 4, since 5 / 6 is 0.
  if (t.read < 2) return 0;
  return t.read - std::max(1u, t.read / 6);
}

bool IsInterrupted(unsigned code) { return code == kErQueryInterrupted || code == kErStatementTimeout; }

bool IsConnectionFailure(const Error& e) {
  // An error without a number is judged by its kind, so a conversion error is not taken for a lost
  // connection.
  if (e.code() == 0) return e.kind() == Error::Kind::kFailed;
  return IsConnectionLostCode(e.code());
}

Result<Time> ParseDateTime(std::string_view s) {
  auto num = [&](size_t pos, size_t len, int* out) {
    if (pos + len > s.size()) return false;
    auto [end, ec] = std::from_chars(s.data() + pos, s.data() + pos + len, *out);
    return ec == std::errc() && end == s.data() + pos + len;
  };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  bool ok = s.size() >= 10 && s[4] == '-' && s[7] == '-' && num(0, 4, &y) && num(5, 2, &mo) &&
            num(8, 2, &d);
  long micros = 0;
  if (ok && s.size() > 10) {
    ok = s.size() >= 19 && s[10] == ' ' && s[13] == ':' && s[16] == ':' && num(11, 2, &h) &&
         num(14, 2, &mi) && num(17, 2, &se);
    if (ok && s.size() > 19) {
      ok = s[19] == '.' && s.size() <= 26;
      for (size_t i = 20; ok && i < 26; ++i) {
        // Missing digits count as zeros, which scales the fraction to microseconds: ".5" becomes
        // 500000 and ".000123" becomes 123.
        char c = i < s.size() ? s[i] : '0';
        ok = c >= '0' && c <= '9';
        micros = micros * 10 + (c - '0');
      }
    }
  }
  if (!ok) {
    return Fail(fmt::format("parsing time \"{}\": not YYYY-MM-DD HH:MM:SS", s), Kind::kConversion);
  }
  // Must come before ymd.ok(), which refuses month 0 and day 0. The result is the epoch.
  if (y == 0 && mo == 0 && d == 0) return Time{};  // MySQL's zero date
  using namespace std::chrono;
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return Fail(fmt::format("parsing time \"{}\": invalid date", s), Kind::kConversion);
  return Time(sys_days(ymd).time_since_epoch() + hours(h) + minutes(mi) + seconds(se) +
              microseconds(micros));
}

std::string FormatUtc(Time t) {
  using namespace std::chrono;
  // floor, not a truncating cast: half a second before the epoch must read 1969-12-31 23:59:59,
  // and secs - days must not be negative.
  auto secs = floor<seconds>(t);
  auto days = floor<std::chrono::days>(secs);
  year_month_day ymd(days);
  hh_mm_ss<seconds> hms(secs - days);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

}  // namespace db
