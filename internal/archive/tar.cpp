/*
 * Writes a tar stream entry by entry: writeHeader, then write until the declared size is reached,
 * and close at the end. remaining_ counts the content bytes still owed and pad_ the zeros that
 * fill the last block; the next writeHeader or close checks the first and writes the second. Names
 * or sizes the ustar header cannot hold go into PAX records ahead of it.
 */
#include "internal/archive/tar.h"

#include <array>
#include <cstring>

#include "internal/codec/path.h"

namespace kelvo::archive {
namespace {

constexpr std::size_t kBlock = 512;
constexpr std::uint64_t kMaxOctalSize = 077777777777ULL;  // 11 octal digits
const char kZeros[kBlock] = {};

// Writes v as zero-padded octal digits filling all but the field's last byte,
// which stays NUL.
void putOctal(char* field, std::size_t width, std::uint64_t v) {
  std::size_t digits = width - 1;
  for (std::size_t i = digits; i-- > 0;) {
    field[i] = static_cast<char>('0' + (v & 7));
    v >>= 3;
  }
  field[digits] = '\0';
}

bool isASCII(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// One "len key=value\n" record, whose decimal length counts itself.
std::string paxRecord(std::string_view key, std::string_view value) {
  std::size_t base = key.size() + value.size() + 3;  // blank, "=", line feed
  // Counting its own digits can lengthen the number, so it is recomputed until it agrees: base 98
  // gives 99, then 100, then 101, which is three digits plus 98.
  std::size_t len = base + 1;
  while (std::to_string(len).size() + base != len) len = std::to_string(len).size() + base;
  std::string r = std::to_string(len);
  r += ' ';
  r += key;
  r += '=';
  r += value;
  r += '\n';
  return r;
}

// The ustar name field of an entry whose real name travels in a PAX record.
std::string fallbackName(std::string_view name) {
  std::string out;
  for (unsigned char c : name)
    if (c < 0x80) out.push_back(static_cast<char>(c));
  // Cuts from the front, so the end of the name survives in the 100-byte field.
  if (out.size() > 100) out.erase(0, out.size() - 100);
  return out;
}

}  // namespace

Status TarWriter::writeBlock(char type, std::string_view name, std::uint32_t mode, std::uint64_t size) {
  std::array<char, kBlock> h{};
  std::memcpy(h.data(), name.data(), std::min<std::size_t>(name.size(), 100));
  putOctal(h.data() + 100, 8, mode & 07777);
  putOctal(h.data() + 108, 8, 0);  // uid
  putOctal(h.data() + 116, 8, 0);  // gid
  putOctal(h.data() + 124, 12, size);
  putOctal(h.data() + 136, 12, 0);  // modification time: the epoch
  h[156] = type;
  // The literal is split because "\000" would be read as one octal escape instead of a NUL and two
  // digits.
  std::memcpy(h.data() + 257, "ustar\0" "00", 8);
  putOctal(h.data() + 329, 8, 0);  // device major
  putOctal(h.data() + 337, 8, 0);  // device minor
  // The checksum counts its own field as blanks, so every other field must be filled in by now.
  // The sum then replaces them as six octal digits, a NUL and a blank.
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (char c : h) sum += static_cast<unsigned char>(c);
  putOctal(h.data() + 148, 7, sum);
  h[155] = ' ';
  return out_.write(std::string_view(h.data(), h.size()));
}

Status TarWriter::finishEntry() {
  if (remaining_ > 0) return fail(errorf("archive/tar: missed writing {} bytes", remaining_));
  if (pad_ > 0) {
    if (Status s = out_.write(std::string_view(kZeros, pad_)); !s) return s;
    pad_ = 0;
  }
  return {};
}

Status TarWriter::writeHeader(const TarEntry& entry) {
  if (closed_) return fail(newError("archive/tar: write after close"));
  if (Status s = finishEntry(); !s) return s;
  std::string pax;
  bool longName = entry.name.size() > 100 || !isASCII(entry.name);
  if (longName) pax += paxRecord("path", entry.name);
  if (entry.size > kMaxOctalSize) pax += paxRecord("size", std::to_string(entry.size));
  if (!pax.empty()) {
    std::string paxName = fallbackName("PaxHeaders.0/" + std::string(codec::pathSplit(entry.name).second));
    // The header carries the unpadded length, so it is written before pax is resized to whole
    // blocks.
    if (Status s = writeBlock('x', paxName, 0644, pax.size()); !s) return s;
    std::size_t padded = (pax.size() + kBlock - 1) / kBlock * kBlock;
    pax.resize(padded, '\0');
    if (Status s = out_.write(pax); !s) return s;
  }
  std::string name = longName ? fallbackName(entry.name) : entry.name;
  if (Status s = writeBlock('0', name, entry.mode, entry.size > kMaxOctalSize ? 0 : entry.size); !s) return s;
  remaining_ = entry.size;
  // 1000 bytes leave 488 in the last block, so 24 zeros follow; for 1024 the outer modulo turns
  // 512 into 0.
  pad_ = (kBlock - entry.size % kBlock) % kBlock;
  return {};
}

Status TarWriter::write(std::string_view data) {
  if (data.size() > remaining_) return fail(newError("archive/tar: write too long"));
  if (data.empty()) return {};
  if (Status s = out_.write(data); !s) return s;
  remaining_ -= data.size();
  return {};
}

Status TarWriter::close() {
  if (closed_) return {};
  if (Status s = finishEntry(); !s) return s;
  // Set only once finishEntry succeeds: a close refused for missing content leaves the writer
  // open.
  closed_ = true;
  // Two zero blocks mark the end of a tar archive.
  if (Status s = out_.write(std::string_view(kZeros, kBlock)); !s) return s;
  return out_.write(std::string_view(kZeros, kBlock));
}

}  // namespace kelvo::archive
