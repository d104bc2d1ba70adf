#include "platform/protection.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "platform/common/env_folders.h"
#include "platform/folders.h"

// Linux stand-in for DPAPI. The secret that makes a blob readable is a random
// 32-byte key of the user's own, kept outside the configuration folder:
//   $XDG_DATA_HOME (or ~/.local/share)/TarvokQuestRemoteKeys/user.key
// in a folder of mode 0700, the file of mode 0600. A configuration folder that
// is copied to another account (or restored without the key) can therefore not
// be read there, as with DPAPI.
//
// Blob layout: version byte (1), 12-byte nonce, ciphertext, 16-byte GCM tag.
// The version byte is also authenticated as associated data.

namespace tqr::platform {

namespace {

constexpr unsigned char BLOB_VERSION = 1;
constexpr std::size_t KEY_BYTES = 32;
constexpr std::size_t NONCE_BYTES = 12;
constexpr std::size_t TAG_BYTES = 16;
constexpr std::size_t OVERHEAD = 1 + NONCE_BYTES + TAG_BYTES;

[[noreturn]] void fail(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// Owns a file descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Key bytes that are wiped when they go out of scope.
struct Key {
  std::array<unsigned char, KEY_BYTES> bytes{};
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

std::filesystem::path key_folder() {
  return detail::xdg_data_home(home_dir()) / "TarvokQuestRemoteKeys";
}

void ensure_private_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    fail(errno, "cannot create the key folder " + folder.string());
  }
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0)
    fail(errno, "cannot read the key folder " + folder.string());
  if (!S_ISDIR(info.st_mode)) fail(ENOTDIR, "the key folder is not a folder: " + folder.string());
  // A umask may have left it wider or narrower than intended; keep it ours only.
  if (info.st_uid == ::geteuid() && (info.st_mode & 0777) != 0700) ::chmod(folder.c_str(), 0700);
}

void read_key(int fd, const std::filesystem::path& file, Key& key) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) fail(errno, "cannot read the per-user key " + file.string());
  if (!S_ISREG(info.st_mode) || info.st_size != static_cast<off_t>(KEY_BYTES)) {
    fail(EBADMSG, "the per-user key file is damaged: " + file.string());
  }
  if (info.st_uid == ::geteuid() && (info.st_mode & 077) != 0) ::fchmod(fd, 0600);
  std::size_t done = 0;
  while (done < KEY_BYTES) {
    const ssize_t n = ::read(fd, key.bytes.data() + done, KEY_BYTES - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(errno, "cannot read the per-user key " + file.string());
    if (n == 0) fail(EBADMSG, "the per-user key file is damaged: " + file.string());
    done += static_cast<std::size_t>(n);
  }
}

void write_all(int fd, const unsigned char* data, std::size_t size, const std::string& what) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(errno, what);
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Reads the user's key, creating it on first use. The new key is written in
// full to a private file of its own (O_EXCL) and then hard-linked to its final
// name: link() fails when the name exists, so of several processes racing here
// exactly one key wins, every racer ends up reading that one, and no reader can
// ever see a half-written key file.
void load_or_create_key(Key& key) {
  const auto folder = key_folder();
  const auto file = folder / "user.key";
  ensure_private_folder(folder);
  for (int attempt = 0; attempt < 8; ++attempt) {
    {
      Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
      if (fd.get() >= 0) {
        read_key(fd.get(), file, key);
        return;
      }
      if (errno != ENOENT) fail(errno, "cannot open the per-user key " + file.string());
    }
    if (RAND_bytes(key.bytes.data(), static_cast<int>(key.bytes.size())) != 1) {
      fail(EIO, "the secure random source failed");
    }
    std::uint64_t suffix = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&suffix), sizeof suffix);
    const auto fresh = folder / ("user.key." + std::to_string(suffix) + ".new");
    {
      Fd out(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
      if (out.get() < 0) {
        if (errno == EEXIST) continue;
        fail(errno, "cannot create the per-user key in " + folder.string());
      }
      try {
        ::fchmod(out.get(), 0600);
        write_all(out.get(), key.bytes.data(), key.bytes.size(), "cannot write the per-user key");
        if (::fsync(out.get()) != 0) fail(errno, "cannot write the per-user key");
      } catch (...) {
        ::unlink(fresh.c_str());
        throw;
      }
    }
    const int linked = ::link(fresh.c_str(), file.c_str());
    const int link_error = errno;
    ::unlink(fresh.c_str());
    if (linked == 0) return;
    if (link_error != EEXIST) fail(link_error, "cannot store the per-user key " + file.string());
    // Another process stored its key first; the next round reads that one.
  }
  fail(EAGAIN, "cannot settle the per-user key " + file.string());
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

[[noreturn]] void crypto_failure() {
  fail(EIO, "AES-256-GCM failed");
}

}  // namespace

std::vector<unsigned char> protect_bytes(std::span<const unsigned char> plain) {
  if (plain.size() > static_cast<std::size_t>(INT_MAX) - OVERHEAD) {
    fail(EFBIG, "too much data to protect");
  }
  Key key;
  load_or_create_key(key);
  std::vector<unsigned char> blob(OVERHEAD + plain.size());
  blob[0] = BLOB_VERSION;
  unsigned char* nonce = blob.data() + 1;
  unsigned char* body = nonce + NONCE_BYTES;
  if (RAND_bytes(nonce, static_cast<int>(NONCE_BYTES)) != 1) crypto_failure();

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx ||
      EVP_EncryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), key.bytes.data(), nonce, nullptr) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, &blob[0], 1) != 1) {
    crypto_failure();
  }
  int written = 0;
  if (!plain.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), body, &len, plain.data(), static_cast<int>(plain.size())) !=
        1) {
      crypto_failure();
    }
    written = len;
  }
  if (EVP_EncryptFinal_ex(ctx.get(), body + written, &len) != 1) crypto_failure();
  written += len;
  if (static_cast<std::size_t>(written) != plain.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(TAG_BYTES),
                          body + plain.size()) != 1) {
    crypto_failure();
  }
  return blob;
}

std::vector<unsigned char> unprotect_bytes(std::span<const unsigned char> blob) {
  if (blob.size() < OVERHEAD || blob[0] != BLOB_VERSION) {
    fail(EBADMSG, "not protected data of this program");
  }
  if (blob.size() > static_cast<std::size_t>(INT_MAX)) fail(EFBIG, "protected data too large");
  Key key;
  load_or_create_key(key);
  const unsigned char* nonce = blob.data() + 1;
  const unsigned char* body = nonce + NONCE_BYTES;
  const std::size_t body_size = blob.size() - OVERHEAD;
  // The tag is handed to OpenSSL through a non-const pointer; keep a copy.
  std::array<unsigned char, TAG_BYTES> tag{};
  std::copy(body + body_size, body + body_size + TAG_BYTES, tag.begin());

  std::vector<unsigned char> plain(body_size);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx ||
      EVP_DecryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), key.bytes.data(), nonce, nullptr) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, blob.data(), 1) != 1) {
    crypto_failure();
  }
  int written = 0;
  if (body_size > 0) {
    if (EVP_DecryptUpdate(ctx.get(), plain.data(), &len, body, static_cast<int>(body_size)) != 1) {
      crypto_failure();
    }
    written = len;
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(TAG_BYTES),
                          tag.data()) != 1) {
    crypto_failure();
  }
  if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + written, &len) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    fail(EBADMSG, "the protected data was made for another user or is damaged");
  }
  return plain;
}

}  // namespace tqr::platform
