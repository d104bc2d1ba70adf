#include "app/identity.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

namespace tqr::app {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr const char* ORGANISATION = "Tarvok Private Apps";
constexpr long VALID_DAYS = 3650;
constexpr long BACKDATE_SECONDS = 5 * 60;
constexpr int SERIAL_BITS = 159;

template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using Bignum = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using Name = std::unique_ptr<X509_NAME, Deleter<X509_NAME_free>>;
using GeneralNames = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES_free>>;
void free_openssl_bytes(unsigned char* p) {
  OPENSSL_free(p);
}
using OpensslBytes = std::unique_ptr<unsigned char, Deleter<free_openssl_bytes>>;

[[noreturn]] void openssl_failure(const std::string& what) {
  std::string message = what;
  if (const unsigned long code = ERR_get_error(); code != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    message += ": ";
    message += text;
  }
  ERR_clear_error();
  throw std::runtime_error(message);
}

Pkey generate_rsa_key() {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  Bignum exponent(BN_new());
  EVP_PKEY* raw = nullptr;
  if (!ctx || !exponent || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) <= 0 ||
      BN_set_word(exponent.get(), RSA_F4) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) <= 0 ||
      EVP_PKEY_generate(ctx.get(), &raw) <= 0) {
    openssl_failure("RSA key generation failed");
  }
  return Pkey(raw);
}

void set_random_serial(X509* cert) {
  Bignum serial(BN_new());
  if (!serial) openssl_failure("serial number");
  // Zero is not a positive serial; with 159 random bits it is all but impossible.
  do {
    if (BN_rand(serial.get(), SERIAL_BITS, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) {
      openssl_failure("serial number");
    }
  } while (BN_is_zero(serial.get()));
  if (!BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert))) {
    openssl_failure("serial number");
  }
}

void add_name_entry(X509_NAME* name, const char* field, const std::string& value) {
  if (X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(value.data()),
                                 static_cast<int>(value.size()), -1, 0) != 1) {
    openssl_failure(std::string("certificate name field ") + field);
  }
}

void push_name(GENERAL_NAMES* names, int type, ASN1_STRING* value) {
  GENERAL_NAME* name = GENERAL_NAME_new();
  if (!name) {
    ASN1_STRING_free(value);
    openssl_failure("subject alternative name");
  }
  GENERAL_NAME_set0_value(name, type, value);
  if (sk_GENERAL_NAME_push(names, name) <= 0) {
    GENERAL_NAME_free(name);
    openssl_failure("subject alternative name");
  }
}

void push_dns(GENERAL_NAMES* names, const std::string& dns) {
  ASN1_IA5STRING* text = ASN1_IA5STRING_new();
  if (!text || ASN1_STRING_set(text, dns.data(), static_cast<int>(dns.size())) != 1) {
    ASN1_IA5STRING_free(text);
    openssl_failure("subject alternative name");
  }
  push_name(names, GEN_DNS, text);
}

// False for a text that is not an IP address.
bool push_ip(GENERAL_NAMES* names, const std::string& text) {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(text, ec);
  if (ec) return false;
  ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
  int ok = 0;
  if (octets && address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    ok = ASN1_OCTET_STRING_set(octets, bytes.data(), static_cast<int>(bytes.size()));
  } else if (octets) {
    const auto bytes = address.to_v6().to_bytes();
    ok = ASN1_OCTET_STRING_set(octets, bytes.data(), static_cast<int>(bytes.size()));
  }
  if (ok != 1) {
    ASN1_OCTET_STRING_free(octets);
    openssl_failure("subject alternative name");
  }
  push_name(names, GEN_IPADD, octets);
  return true;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// Plain overwrite. The private key file is narrowed to its owner before the
// key goes into it.
void write_file(const fs::path& path, const std::string& text, bool owner_only) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    throw fs::filesystem_error("cannot write", path,
                               std::error_code(errno, std::generic_category()));
  }
  if (owner_only) {
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
  }
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out)
    throw fs::filesystem_error("cannot write", path, std::make_error_code(std::errc::io_error));
}

}  // namespace

std::vector<std::string> local_ipv4_addresses() {
  std::vector<std::string> found;
  asio::io_context io;
  {
    asio::ip::udp::resolver resolver(io);
    // The resolver is given the name in the system's own narrow form, which is
    // what it matches against this computer's name (the ANSI code page on
    // Windows); the UTF-8 name of platform::host_name is for people and peers.
    boost::system::error_code ec;
    const std::string name = asio::ip::host_name(ec);
    asio::ip::udp::resolver::results_type results;
    if (!ec) {
      results = resolver.resolve(asio::ip::udp::v4(), name, "0",
                                 asio::ip::udp::resolver::numeric_service, ec);
    }
    if (!ec) {
      for (const auto& entry : results) {
        const auto text = entry.endpoint().address().to_string();
        if (!text.starts_with("127.")) found.push_back(text);
      }
    }
  }
  {
    // Connecting a UDP socket sends nothing; it only makes the system choose the
    // route, and with it the source address the outside world would see.
    asio::ip::udp::socket socket(io);
    boost::system::error_code ec;
    socket.open(asio::ip::udp::v4(), ec);
    if (!ec) socket.connect({asio::ip::make_address_v4("192.0.2.1"), 9}, ec);
    if (!ec) {
      const auto local = socket.local_endpoint(ec);
      if (!ec) found.push_back(local.address().to_string());
    }
  }
  return sort_ipv4_addresses(std::move(found));
}

std::vector<std::string> sort_ipv4_addresses(std::vector<std::string> addresses) {
  std::sort(addresses.begin(), addresses.end(), [](const std::string& a, const std::string& b) {
    const bool a_tailscale = a.starts_with("100.");
    const bool b_tailscale = b.starts_with("100.");
    if (a_tailscale != b_tailscale) return b_tailscale;
    return a < b;
  });
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  return addresses;
}

void write_self_signed_identity(const fs::path& key_path, const fs::path& cert_path,
                                const std::string& host,
                                const std::vector<std::string>& addresses) {
  Pkey key = generate_rsa_key();
  const std::time_t now = std::time(nullptr);

  Cert cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) openssl_failure("certificate");
  set_random_serial(cert.get());
  std::time_t moment = now;
  if (!X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, -BACKDATE_SECONDS, &moment) ||
      !X509_time_adj_ex(X509_getm_notAfter(cert.get()), static_cast<int>(VALID_DAYS), 0, &moment)) {
    openssl_failure("certificate validity");
  }

  Name name(X509_NAME_new());
  if (!name) openssl_failure("certificate name");
  add_name_entry(name.get(), "O", ORGANISATION);
  add_name_entry(name.get(), "CN", host);
  if (X509_set_subject_name(cert.get(), name.get()) != 1 ||
      X509_set_issuer_name(cert.get(), name.get()) != 1 ||
      X509_set_pubkey(cert.get(), key.get()) != 1) {
    openssl_failure("certificate");
  }

  GeneralNames names(sk_GENERAL_NAME_new_null());
  if (!names) openssl_failure("subject alternative name");
  push_dns(names.get(), host);
  push_dns(names.get(), "localhost");
  for (const auto& address : addresses) push_ip(names.get(), address);
  if (X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) !=
      1) {
    openssl_failure("subject alternative name");
  }

  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) openssl_failure("certificate signature");

  Bio key_pem(BIO_new(BIO_s_mem()));
  Bio cert_pem(BIO_new(BIO_s_mem()));
  if (!key_pem || !cert_pem ||
      PEM_write_bio_PKCS8PrivateKey(key_pem.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                    nullptr) != 1 ||
      PEM_write_bio_X509(cert_pem.get(), cert.get()) != 1) {
    openssl_failure("PEM encoding");
  }
  write_file(key_path, bio_text(key_pem.get()), true);
  write_file(cert_path, bio_text(cert_pem.get()), false);
}

std::string sha256_fingerprint(std::span<const unsigned char> der) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(der.data(), der.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    openssl_failure("SHA-256");
  }
  static constexpr std::string_view HEX = "0123456789ABCDEF";
  std::string out;
  out.reserve(size * 3);
  for (unsigned int i = 0; i < size; ++i) {
    if (i > 0) out += ':';
    out += HEX[digest[i] >> 4];
    out += HEX[digest[i] & 15];
  }
  return out;
}

std::string pem_certificate_fingerprint(const fs::path& cert_path) {
  std::ifstream in(cert_path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read the certificate " + cert_path.string());
  const std::string pem(std::istreambuf_iterator<char>(in), {});
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Cert cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) openssl_failure("no certificate in " + cert_path.string());
  unsigned char* der = nullptr;
  const int size = i2d_X509(cert.get(), &der);
  if (size <= 0) openssl_failure("certificate encoding");
  OpensslBytes owner(der);
  return sha256_fingerprint({der, static_cast<std::size_t>(size)});
}

}  // namespace tqr::app
