#include "protocol/file_transfer.h"

#include <openssl/evp.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <fstream>
#include <system_error>
#include <vector>

#include "app/secure_random.h"
#include "app/text.h"
#include "platform/file_attributes.h"
#include "platform/folders.h"
#include "protocol/handshake.h"
#include "protocol/payload_json.h"
#include "protocol/proof.h"

namespace tqr::protocol {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t MAX_NAME_CHARS = 180;
constexpr int MAX_NAME_NUMBER = 9999;

// One decoded code point with its byte range; an ill-formed byte reads as one
// code point of its own (negative), so nothing is lost or merged.
struct CodePoint {
  UChar32 c;
  std::size_t begin;
  std::size_t end;
};

std::vector<CodePoint> code_points(std::string_view text) {
  std::vector<CodePoint> out;
  app::for_each_code_point(text, [&out](UChar32 c, std::size_t begin, std::size_t end) {
    out.push_back({c, begin, end});
    return true;
  });
  return out;
}

// White space as text trimming knows it: Unicode white space and the ASCII
// separators.
bool is_space(UChar32 c) {
  return c >= 0 && (u_isUWhiteSpace(c) || (c >= 0x1c && c <= 0x1f));
}

std::string trim_white_space(std::string_view text) {
  const auto points = code_points(text);
  std::size_t first = 0, last = points.size();
  while (first < last && is_space(points[first].c)) ++first;
  while (last > first && is_space(points[last - 1].c)) --last;
  if (first == last) return {};
  return std::string(text.substr(points[first].begin, points[last - 1].end - points[first].begin));
}

std::string trim_trailing_dots_and_blanks(std::string text) {
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  return text;
}

// Characters Windows refuses in a file name (":" would also name an NTFS
// alternate data stream), control characters included, and the invisible
// format characters (general category Cf) and line and paragraph separators:
// a RIGHT-TO-LEFT OVERRIDE would show "exe.txt" for a name that ends in ".exe".
bool is_forbidden(UChar32 c) {
  if (c < 0) return false;  // an ill-formed byte stays as it was
  if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
  const auto type = u_charType(c);
  if (type == U_FORMAT_CHAR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR) {
    return true;
  }
  switch (c) {
    case '<':
    case '>':
    case ':':
    case '"':
    case '|':
    case '?':
    case '*':
    case '/':
    case '\\':
      return true;
    default:
      return false;
  }
}

std::string replace_forbidden(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const auto& p : code_points(text)) {
    if (is_forbidden(p.c)) {
      out += '_';
    } else {
      out.append(text.substr(p.begin, p.end - p.begin));
    }
  }
  return out;
}

// CON, PRN, AUX, NUL, COM1-9 and LPT1-9 name a device on Windows whatever
// follows the first dot ("nul.txt" is the device too) and whatever trailing
// blanks the base name has.
bool is_windows_device_name(std::string_view name) {
  std::string base(name.substr(0, name.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (char& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") return true;
  return base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) &&
         base[3] >= '1' && base[3] <= '9';
}

// The final component of a path written with "/" separators, a leading drive
// ("C:") or share ("//server/share") never counting as one.
std::string_view final_component(std::string_view path) {
  if (path.starts_with("//")) {
    // "//server/share/rest": drop the server and the share.
    std::size_t at = path.find('/', 2);
    at = at == std::string_view::npos ? path.size() : path.find('/', at + 1);
    path = at == std::string_view::npos ? std::string_view{} : path.substr(at);
  } else if (path.size() >= 2 && path[1] == ':' &&
             std::isalpha(static_cast<unsigned char>(path[0]))) {
    path.remove_prefix(2);
  }
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool name_exists(const fs::path& path) {
  std::error_code ec;
  // A dangling link still takes the name.
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

bool is_lower_hex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Length of a name as the file system counts it. An ill-formed byte counts as
// one unit either way (Windows would see one replacement character).
std::size_t name_units(std::string_view text, platform::FileNameUnits units) {
  if (units == platform::FileNameUnits::utf8_bytes) return text.size();
  std::size_t count = 0;
  for (const auto& p : code_points(text)) count += p.c > 0xFFFF ? 2 : 1;
  return count;
}

// The longest start of `text` of whole characters within `limit` units.
std::string_view cut_to_units(std::string_view text, std::size_t limit,
                              platform::FileNameUnits units) {
  std::size_t used = 0, end = 0;
  for (const auto& p : code_points(text)) {
    used += name_units(text.substr(p.begin, p.end - p.begin), units);
    if (used > limit) break;
    end = p.end;
  }
  return text.substr(0, end);
}

// A suffix longer than this is not kept whole when a name must be shortened.
constexpr std::size_t MAX_KEPT_SUFFIX_UNITS = 32;

// `name` shortened to MAX_INCOMING_NAME_UNITS: the stem loses characters at its
// end, and a suffix of reasonable length stays, so the file still opens with
// its application.
std::string fit_name_units(const std::string& name, platform::FileNameUnits units) {
  if (name_units(name, units) <= MAX_INCOMING_NAME_UNITS) return name;
  const auto dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) {
    const std::string_view suffix = std::string_view(name).substr(dot);
    const std::size_t suffix_units = name_units(suffix, units);
    if (suffix_units <= MAX_KEPT_SUFFIX_UNITS) {
      const std::string_view stem = std::string_view(name).substr(0, dot);
      return std::string(cut_to_units(stem, MAX_INCOMING_NAME_UNITS - suffix_units, units)) +
             std::string(suffix);
    }
  }
  return std::string(cut_to_units(name, MAX_INCOMING_NAME_UNITS, units));
}

}  // namespace

fs::path incoming_files_dir() {
  return platform::downloads_dir() / "Tarvok Remote Incoming";
}

std::string safe_incoming_name(std::string_view name, platform::FileNameUnits units) {
  std::string text(name);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  std::string safe = trim_trailing_dots_and_blanks(trim_white_space(final_component(text)));
  if (safe.empty() || safe == "." || safe == "..") {
    throw FileTransferError("invalid incoming file name");
  }
  safe = replace_forbidden(safe);
  if (is_windows_device_name(safe)) safe = "_" + safe;
  // Cutting may leave a trailing dot or blank, which Windows would drop from
  // the name it opens.
  safe = trim_trailing_dots_and_blanks(
      fit_name_units(app::cut_code_points(safe, MAX_NAME_CHARS), units));
  if (safe.empty()) throw FileTransferError("invalid incoming file name");
  return safe;
}

fs::path available_destination(const fs::path& folder, std::string_view name) {
  const fs::path plain = folder / app::path_from_utf8(name);
  if (!name_exists(plain)) return plain;
  const auto dot = name.rfind('.');
  const bool has_suffix = dot != std::string_view::npos && dot > 0;
  const std::string_view stem = has_suffix ? name.substr(0, dot) : name;
  const std::string_view suffix = has_suffix ? name.substr(dot) : std::string_view{};
  for (int n = 1; n <= MAX_NAME_NUMBER; ++n) {
    const std::string candidate =
        std::string(stem) + " (" + std::to_string(n) + ")" + std::string(suffix);
    fs::path path = folder / app::path_from_utf8(candidate);
    if (!name_exists(path)) return path;
  }
  throw FileTransferError("too many files with the same name");
}

namespace detail {

// Running SHA-256 through OpenSSL's EVP interface.
class Sha256 {
 public:
  Sha256() : context(EVP_MD_CTX_new()) {
    if (!context || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
      EVP_MD_CTX_free(context);
      throw std::runtime_error("SHA-256 is not available");
    }
  }
  ~Sha256() { EVP_MD_CTX_free(context); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size) {
    if (EVP_DigestUpdate(context, data, size) != 1) throw std::runtime_error("SHA-256 failed");
  }
  std::string hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context, digest.data(), &length) != 1) {
      throw std::runtime_error("SHA-256 failed");
    }
    return app::to_hex_lower(digest.data(), length);
  }

 private:
  EVP_MD_CTX* context;
};

}  // namespace detail

std::string file_sha256(const fs::path& path) {
  return *file_prefix_sha256(path, fs::file_size(path));
}

std::optional<std::string> file_prefix_sha256(const fs::path& path, std::uint64_t size,
                                              const std::function<bool()>& step) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw fs::filesystem_error("cannot open file", path,
                               std::make_error_code(std::errc::no_such_file_or_directory));
  }
  detail::Sha256 hasher;
  std::vector<char> buffer(FILE_HASH_READ_BYTES);
  std::uint64_t left = size;
  while (left > 0) {
    if (step && !step()) return std::nullopt;
    const auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(left, buffer.size()));
    in.read(buffer.data(), want);
    const auto got = in.gcount();
    if (in.bad()) {
      throw fs::filesystem_error("cannot read file", path,
                                 std::make_error_code(std::errc::io_error));
    }
    if (got <= 0) throw file_changed_error(path);
    hasher.update(buffer.data(), static_cast<std::size_t>(got));
    left -= static_cast<std::uint64_t>(got);
  }
  return hasher.hex();
}

FileTransferError file_changed_error(const fs::path& path) {
  return FileTransferError(app::path_to_utf8(path.filename()) + " changed while it was being sent");
}

std::string file_meta_payload(const std::string& id, const std::string& name, std::uint64_t size,
                              const std::string& sha256) {
  Json j = Json::object();
  j["id"] = id;
  j["name"] = name;
  j["size"] = size;
  j["sha256"] = sha256;
  return detail::compact_json(j);
}

std::string file_complete_payload(const std::string& id) {
  Json j = Json::object();
  j["id"] = id;
  return detail::compact_json(j);
}

std::string file_status_payload(const std::string& id, const std::string& state,
                                std::string_view message, std::uint64_t received) {
  Json j = Json::object();
  j["id"] = id;
  j["state"] = state;
  j["message"] = app::cut_code_points(message, 300);
  j["received"] = received;
  return detail::compact_json(j);
}

FileMeta read_file_meta(const Json& metadata) {
  FileMeta meta;
  meta.id = text_member(metadata, "id").value_or("");
  if (!is_lower_hex(meta.id, 32)) throw FileTransferError("invalid file transfer id");

  const std::int64_t size = integer_member(metadata, "size", -1);
  if (size < 0 || static_cast<std::uint64_t>(size) > MAX_FILE_BYTES) {
    throw FileTransferError("incoming file exceeds the 2 GiB safety limit");
  }
  meta.size = static_cast<std::uint64_t>(size);

  meta.sha256 = text_member(metadata, "sha256").value_or("");
  for (char& c : meta.sha256) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!is_lower_hex(meta.sha256, 64)) throw FileTransferError("invalid incoming file checksum");

  meta.name = safe_incoming_name(text_member(metadata, "name").value_or(""));
  return meta;
}

IncomingFile::IncomingFile(const Json& metadata, const fs::path& folder)
    : IncomingFile(read_file_meta(metadata), folder) {}

IncomingFile::IncomingFile(const FileMeta& metadata, const fs::path& folder)
    : transfer_id_(metadata.id),
      name_(metadata.name),
      size_(metadata.size),
      expected_digest_(metadata.sha256),
      folder_(folder) {
  fs::create_directories(folder_);
  destination_ = available_destination(folder_, name_);
  partial_ = folder_ / app::path_from_utf8("." + app::path_to_utf8(destination_.filename()) + "." +
                                           transfer_id_ + ".part");
  stream_ = platform::ExclusiveFile::create(partial_);
  // The leading dot hides it on Linux; Windows needs the attribute.
  platform::set_file_hidden(partial_, true);
  hasher_ = std::make_unique<detail::Sha256>();
}

IncomingFile::~IncomingFile() {
  abort();
}

void IncomingFile::write(std::span<const unsigned char> chunk) {
  if (received_ + chunk.size() > size_) {
    throw FileTransferError("incoming file is larger than declared");
  }
  stream_.write(chunk.data(), chunk.size());
  hasher_->update(chunk.data(), chunk.size());
  received_ += chunk.size();
}

fs::path IncomingFile::finish(std::string_view id) {
  if (id != transfer_id_) throw FileTransferError("file transfer id changed");
  stream_.sync();
  stream_.close();
  if (received_ != size_) {
    abort();
    throw FileTransferError("incoming file is incomplete");
  }
  if (!constant_time_equal(hasher_->hex(), expected_digest_)) {
    abort();
    throw FileTransferError("incoming file checksum mismatch");
  }
  // Never replace a file that took the chosen name since the transfer began
  // (another transfer, or the user): take the next free name instead.
  for (;;) {
    if (platform::rename_no_replace(partial_, destination_)) break;
    destination_ = available_destination(folder_, name_);
  }
  platform::set_file_hidden(destination_, false);
  done_ = true;
  return destination_;
}

void IncomingFile::abort() noexcept {
  stream_.close_quietly();
  if (done_ || partial_.empty()) return;
  std::error_code ignored;
  fs::remove(partial_, ignored);
  done_ = true;
}

}  // namespace tqr::protocol
