#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace keln::test {

// Raw deflate blocks of the bytes, ending on a byte boundary and referring to nothing
// before them, so that such pieces may follow one another; `last` ends the data.
inline std::string DeflatePiece(const std::string& bytes, bool last) {
  z_stream stream{};
  deflateInit2(&stream, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, bytes.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, last ? Z_FINISH : Z_FULL_FLUSH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

inline void AppendLittleEndian32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((value >> shift) & 0xFF);
}

inline std::uint32_t Crc(std::uint32_t crc, const std::string& bytes) {
  return static_cast<std::uint32_t>(
      crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// One gzip member of `prefix`, `mebibytes` MiB of zero bytes, then `suffix`: about a
// thousandth of what it inflates to, made without deflating every zero.
inline std::string GzipBomb(const std::string& prefix, std::size_t mebibytes, const std::string& suffix) {
  const std::string zeros(std::size_t{1} << 20, '\0');
  const std::string zerosPiece = DeflatePiece(zeros, false);
  std::string member("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  member.reserve(member.size() + prefix.size() + zerosPiece.size() * mebibytes + suffix.size() + 64);
  member += DeflatePiece(prefix, false);
  for (std::size_t i = 0; i < mebibytes; ++i) member += zerosPiece;
  member += DeflatePiece(suffix, true);
  std::uint32_t crc = Crc(0, prefix);
  const std::uint32_t zerosCrc = Crc(0, zeros);
  for (std::size_t i = 0; i < mebibytes; ++i)
    crc = static_cast<std::uint32_t>(crc32_combine(crc, zerosCrc, static_cast<z_off_t>(zeros.size())));
  crc = static_cast<std::uint32_t>(crc32_combine(crc, Crc(0, suffix), static_cast<z_off_t>(suffix.size())));
  AppendLittleEndian32(member, crc);
  const std::uint64_t size = prefix.size() + (std::uint64_t{mebibytes} << 20) + suffix.size();
  AppendLittleEndian32(member, static_cast<std::uint32_t>(size));  // the size modulo 2^32
  return member;
}

// A multipart/form-data body with boundary "XB" whose one field "bomb" holds the zeros.
inline std::string MultipartGzipBomb(std::size_t mebibytes) {
  return GzipBomb("--XB\r\nContent-Disposition: form-data; name=\"bomb\"\r\n\r\n", mebibytes,
                  "\r\n--XB--\r\n");
}

}  // namespace keln::test
