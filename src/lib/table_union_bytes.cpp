// A TableUnion as bytes, and back.
//
// The layout, in 8-byte little-endian words: a mark, the width and the row
// count; then per column the row of its first text plus one (0: none), its
// three text sets (head_positional, head_str, tail: the count, each text's
// length, then the texts' bytes padded to a word) and its two number sets
// (head_numbers, tail_numbers: per machine type, the count, then the values).
#include "lib/table_union_bytes.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/fault.hpp"

namespace kodara {
namespace {

static_assert(std::endian::native == std::endian::little, "the union's bytes are little-endian words");

constexpr std::uint64_t kMark = 0x3155'4152'4144'4f4bu;  // "KODARAU1"
constexpr std::size_t kWord = sizeof(std::uint64_t);

std::size_t padded(std::size_t size) noexcept { return (size + kWord - 1) / kWord * kWord; }

// Counts the bytes, or writes them where there is room for exactly as many.
class Writer {
 public:
  explicit Writer(std::span<std::byte> out) : out_(out) {}
  Writer() = default;

  void word(std::uint64_t value) { bytes(&value, kWord); }

  void texts(const DistinctTexts& set) {
    word(set.size());
    std::size_t total = 0;
    for (std::size_t at = 0; at < set.size(); ++at) {
      word(set[at].size());
      total += set[at].size();
    }
    for (std::size_t at = 0; at < set.size(); ++at) bytes(set[at].data(), set[at].size());
    const std::uint64_t zero = 0;
    bytes(&zero, padded(total) - total);
  }

  void numbers(DistinctNumbers& set) {
    for (std::size_t type = 0; type < DistinctNumbers::kTypes; ++type) {
      const std::span<const std::uint64_t> values = set.values(static_cast<NumberColumn::Type>(type));
      word(values.size());
      bytes(values.data(), values.size() * kWord);
    }
  }

  std::size_t size() const noexcept { return at_; }

 private:
  void bytes(const void* from, std::size_t size) {
    if (!out_.empty()) {
      expect(size <= out_.size() - at_, "write_union_bytes: the bytes overrun their room");
      if (size != 0) std::memcpy(out_.data() + at_, from, size);
    }
    at_ += size;
  }

  std::span<std::byte> out_;
  std::size_t at_ = 0;
};

void write_table(Writer& writer, TableUnion& table) {
  writer.word(kMark);
  writer.word(table.columns.size());
  writer.word(table.rows);
  for (ColumnUnion& column : table.columns) {
    writer.word(column.first ? *column.first + 1 : 0);
    writer.texts(column.head_positional);
    writer.texts(column.head_str);
    writer.texts(column.tail);
    writer.numbers(column.head_numbers);
    writer.numbers(column.tail_numbers);
  }
}

// Reads what Writer wrote; nothing is read beyond the bytes.
class Reader {
 public:
  explicit Reader(std::span<const std::byte> bytes) : bytes_(bytes) {}

  std::expected<std::uint64_t, std::string> word() {
    if (left() < kWord) return std::unexpected("the bytes end within a word");
    std::uint64_t value;
    std::memcpy(&value, bytes_.data() + at_, kWord);
    at_ += kWord;
    return value;
  }

  // At most as many as the rest could hold at `size` bytes each.
  std::expected<std::uint64_t, std::string> count(std::size_t size) {
    std::expected<std::uint64_t, std::string> n = word();
    if (n && *n > left() / size) return std::unexpected("a count exceeds the bytes left");
    return n;
  }

  std::expected<void, std::string> texts(DistinctTexts& set) {
    std::expected<std::uint64_t, std::string> n = count(kWord);
    if (!n) return std::unexpected(n.error());
    std::vector<std::uint64_t> lengths(*n);
    std::uint64_t total = 0;
    for (std::uint64_t& length : lengths) {
      std::expected<std::uint64_t, std::string> got = word();
      if (!got) return std::unexpected(got.error());
      if (*got > left() - total) return std::unexpected("a text's length exceeds the bytes left");
      length = *got;
      total += length;
    }
    if (padded(total) > left()) return std::unexpected("the texts exceed the bytes left");
    // Distinct where they were written; a text there twice is a fault once the set is probed.
    const auto* data = reinterpret_cast<const char*>(bytes_.data() + at_);
    std::size_t offset = 0;
    for (const std::uint64_t length : lengths) {
      set.append_distinct(std::string_view(data + offset, length));
      offset += length;
    }
    at_ += padded(total);
    return {};
  }

  std::expected<void, std::string> numbers(DistinctNumbers& set) {
    for (std::size_t type = 0; type < DistinctNumbers::kTypes; ++type) {
      std::expected<std::uint64_t, std::string> n = count(kWord);
      if (!n) return std::unexpected(n.error());
      std::vector<std::uint64_t> values(*n);
      if (*n != 0) std::memcpy(values.data(), bytes_.data() + at_, *n * kWord);
      at_ += *n * kWord;
      set.add_values(static_cast<NumberColumn::Type>(type), values);
    }
    return {};
  }

  std::size_t left() const noexcept { return bytes_.size() - at_; }

 private:
  std::span<const std::byte> bytes_;
  std::size_t at_ = 0;
};

// The fewest bytes a column takes: its first row, three text counts and the
// number counts of both sets.
constexpr std::size_t kLeastColumnBytes = (4 + 2 * DistinctNumbers::kTypes) * kWord;

std::expected<void, std::string> read_column(Reader& reader, ColumnUnion& column) {
  std::expected<std::uint64_t, std::string> first = reader.word();
  if (!first) return std::unexpected(first.error());
  if (*first != 0) column.first = *first - 1;
  for (DistinctTexts* set : {&column.head_positional, &column.head_str, &column.tail}) {
    if (std::expected<void, std::string> read = reader.texts(*set); !read) return read;
  }
  for (DistinctNumbers* set : {&column.head_numbers, &column.tail_numbers}) {
    if (std::expected<void, std::string> read = reader.numbers(*set); !read) return read;
  }
  return {};
}

}  // namespace

std::size_t union_bytes_size(TableUnion& table) {
  Writer counter;
  write_table(counter, table);
  return counter.size();
}

void write_union_bytes(TableUnion& table, std::span<std::byte> out) {
  Writer writer(out);  // each write is checked to stay within `out`
  write_table(writer, table);
  expect(writer.size() == out.size(), "write_union_bytes: room for exactly the union's bytes");
}

std::expected<TableUnion, std::string> read_union_bytes(std::span<const std::byte> bytes) {
  Reader reader(bytes);
  std::expected<std::uint64_t, std::string> mark = reader.word();
  if (!mark) return std::unexpected(mark.error());
  if (*mark != kMark) return std::unexpected("the bytes are not those of a running union");
  std::expected<std::uint64_t, std::string> width = reader.count(kLeastColumnBytes);
  if (!width) return std::unexpected(width.error());
  std::expected<std::uint64_t, std::string> rows = reader.word();
  if (!rows) return std::unexpected(rows.error());
  TableUnion table(*width);
  table.rows = *rows;
  for (ColumnUnion& column : table.columns) {
    if (std::expected<void, std::string> read = read_column(reader, column); !read) return std::unexpected(read.error());
  }
  if (reader.left() != 0) return std::unexpected("the bytes go on past the union");
  return table;
}

}  // namespace kodara
