#include "app/access_record.h"

#include <spdlog/spdlog.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>

#include "platform/line_break.h"
#include "platform/local_time.h"

namespace tqr::app {

namespace {

constexpr std::string_view ACCESS_FILE = "access.log";

// C0 controls, DEL and the C1 controls (U+0080-U+009F, two bytes in UTF-8) become blanks.
std::string without_controls(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    const auto c = static_cast<unsigned char>(field[i]);
    if (c < 0x20 || c == 0x7F) {
      out += ' ';
    } else if (c == 0xC2 && i + 1 < field.size() &&
               static_cast<unsigned char>(field[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(field[i + 1]) <= 0x9F) {
      out += ' ';
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      lines.push_back(text.substr(start, i - start));
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Line breaks in `text`: LF, CR LF (one break) or a lone CR.
std::size_t count_line_breaks(std::string_view text) {
  std::size_t breaks = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')))
      ++breaks;
  }
  return breaks;
}

// The end of the file from the start of one of its last `limit` lines, or more;
// nullopt when the file cannot be read. The file is read backwards from its end
// in growing blocks until it holds more line breaks than `limit` (or has been
// read whole), so the work follows the lines kept, not the size of a file that
// grows with every attempt anybody makes.
std::optional<std::string> read_last_lines(const std::filesystem::path& path, std::size_t limit) {
  constexpr std::size_t FIRST_BLOCK = 16 * 1024;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  const auto end = in.tellg();
  if (end < 0) return std::nullopt;
  auto position = static_cast<std::uint64_t>(end);
  std::string tail;
  while (position > 0) {
    // Each block at least as big as what is already read, so a file without line
    // breaks still costs one pass, not one per block.
    const auto step = std::min<std::uint64_t>(position, std::max(FIRST_BLOCK, tail.size()));
    position -= step;
    std::string block(static_cast<std::size_t>(step), '\0');
    in.seekg(static_cast<std::streamoff>(position));
    if (!in.read(block.data(), static_cast<std::streamsize>(step))) return std::nullopt;
    tail.insert(0, block);
    if (count_line_breaks(tail) > limit) break;
  }
  if (position > 0) {
    // The first line may have begun before the part read: drop it. More than
    // `limit` breaks were read, so at least `limit` whole lines remain.
    const auto first_break = tail.find_first_of("\r\n");
    std::size_t cut = first_break + 1;
    if (tail[first_break] == '\r' && cut < tail.size() && tail[cut] == '\n') ++cut;
    tail.erase(0, cut);
  }
  return tail;
}

std::vector<std::string_view> split_tabs(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (std::size_t tab; (tab = line.find('\t', start)) != std::string_view::npos;) {
    fields.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
  fields.push_back(line.substr(start));
  return fields;
}

}  // namespace

std::string access_timestamp() {
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  const auto local = platform::local_time(now);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local.fields);
  const long offset = local.utc_offset_seconds;
  const long magnitude = offset < 0 ? -offset : offset;
  const int hours = static_cast<int>(magnitude / 3600 % 100);
  const int minutes = static_cast<int>(magnitude % 3600 / 60);
  char zone[8];
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", offset < 0 ? '-' : '+', hours, minutes);
  return std::string(date) + zone;
}

void record_access(const std::filesystem::path& config_dir, std::string_view event,
                   const std::optional<Peer>& peer, std::string_view detail) {
  const std::string address = peer && !peer->address.empty() ? peer->address : "unknown";
  std::string line = access_timestamp() + '\t' + without_controls(event) + '\t' +
                     without_controls(address) + '\t' + without_controls(detail);
  const auto end = line.find_last_not_of(" \t");
  line.erase(end == std::string::npos ? 0 : end + 1);
  line += platform::LINE_BREAK;
  const std::filesystem::path path = config_dir / ACCESS_FILE;
  // A full disk may take part of a line: it is cut off again, or the next
  // line would be joined to it and its record lost.
  std::error_code size_error;
  const auto size_before = std::filesystem::file_size(path, size_error);
  try {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    if (!out) throw std::runtime_error("cannot open " + std::string(ACCESS_FILE));
    // One write of the whole line, so a concurrent reader sees whole lines or a partial last one.
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    out.flush();
    if (!out) {
      out.close();
      std::error_code ignored;
      if (!size_error && std::filesystem::file_size(path, ignored) > size_before) {
        std::filesystem::resize_file(path, size_before, ignored);
      }
      throw std::runtime_error("cannot write " + std::string(ACCESS_FILE));
    }
  } catch (const std::exception& error) {
    spdlog::debug("Could not write the access record: {}", error.what());
  }
}

std::vector<AccessSession> active_sessions(const std::filesystem::path& config_dir,
                                           std::size_t limit) {
  if (limit == 0) return {};
  const auto tail = read_last_lines(config_dir / ACCESS_FILE, limit);
  if (!tail) return {};
  // Undecodable bytes become U+FFFD, as a tolerant UTF-8 reader would leave them.
  std::string text;
  icu::UnicodeString::fromUTF8(*tail).toUTF8String(text);

  auto lines = split_lines(text);
  if (lines.size() > limit) lines.erase(lines.begin(), lines.end() - static_cast<long>(limit));

  // One entry per address, in the order addresses entered the map, counting the
  // connections still open from it: a headset that reconnects before its old
  // connection has ended stays listed when that old one's "disconnected" arrives.
  struct Live {
    AccessSession session;
    int open = 0;
  };
  std::vector<Live> live;
  for (const auto line : lines) {
    const auto fields = split_tabs(line);
    if (fields.size() < 3) continue;
    const std::string address(fields[2]);
    auto found = std::find_if(live.begin(), live.end(),
                              [&](const Live& l) { return l.session.address == address; });
    if (fields[1] == "connected") {
      AccessSession session{address, std::string(fields[0]),
                            fields.size() > 3 ? std::string(fields[3]) : std::string()};
      if (found != live.end()) {
        found->session = std::move(session);
        ++found->open;
      } else {
        live.push_back({std::move(session), 1});
      }
    } else if (fields[1] == "disconnected" && found != live.end()) {
      if (--found->open == 0) live.erase(found);
    }
  }
  std::vector<AccessSession> sessions;
  sessions.reserve(live.size());
  for (auto& l : live) sessions.push_back(std::move(l.session));
  std::stable_sort(
      sessions.begin(), sessions.end(),
      [](const AccessSession& a, const AccessSession& b) { return a.since < b.since; });
  return sessions;
}

}  // namespace tqr::app
