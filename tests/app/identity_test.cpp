#include "app/identity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

#ifndef _WIN32
#include <sys/wait.h>
#else
#define popen _popen
#define pclose _pclose
#define timegm _mkgmtime
#endif

namespace tqr::app {
namespace {

namespace fs = std::filesystem;

TEST(Ipv4AddressesTest, SortPutsTheTailscaleRangeLastAndDropsDuplicates) {
  using List = std::vector<std::string>;
  struct Case {
    List input;
    List expected;
  };
  const std::vector<Case> cases = {
      {{"100.64.0.5", "10.0.0.7"}, {"10.0.0.7", "100.64.0.5"}},
      // Plain text order, character by character.
      {{"192.168.1.9", "192.168.1.10"}, {"192.168.1.10", "192.168.1.9"}},
      {{"100.101.1.1", "172.16.0.1", "100.64.0.2", "1.1.1.1", "10.0.0.1"},
       {"1.1.1.1", "10.0.0.1", "172.16.0.1", "100.101.1.1", "100.64.0.2"}},
      {{"10.0.0.7", "100.64.0.5", "10.0.0.7", "100.64.0.5"}, {"10.0.0.7", "100.64.0.5"}},
      // Only the prefix "100." marks the Tailscale range.
      {{"100.1.2.3", "1000.1.2.3", "10.0.0.1"}, {"10.0.0.1", "1000.1.2.3", "100.1.2.3"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sort_ipv4_addresses(c.input), c.expected);
  }
}

TEST(Ipv4AddressesTest, LocalAddressesAreSortedIpv4Texts) {
  // The machine decides what it has (possibly nothing); whatever comes back
  // must be dotted IPv4 texts in the sorted, duplicate-free form.
  const auto addresses = local_ipv4_addresses();
  const std::regex ipv4(R"((\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3}))");
  for (const auto& address : addresses) EXPECT_TRUE(std::regex_match(address, ipv4)) << address;
  EXPECT_EQ(sort_ipv4_addresses(addresses), addresses);
}

TEST(FingerprintTest, IsUpperCaseHexPairsJoinedByColons) {
  // SHA-256 of nothing.
  EXPECT_EQ(sha256_fingerprint({}),
            "E3:B0:C4:42:98:FC:1C:14:9A:FB:F4:C8:99:6F:B9:24:27:AE:41:E4:64:9B:93:4C:A4:95:99:1B:"
            "78:52:B8:55");
}

TEST(FingerprintTest, UnreadableCertificatesFail) {
  test::TempDir dir;
  EXPECT_THROW(pem_certificate_fingerprint(dir / "missing.pem"), std::runtime_error);
  test::write_file(dir / "junk.pem", "-----BEGIN CERTIFICATE-----\nnot base64\n");
  EXPECT_THROW(pem_certificate_fingerprint(dir / "junk.pem"), std::runtime_error);
}

// Runs a command and returns what it wrote (standard output and error).
std::string run(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  const int result = ::pclose(pipe);
#ifdef _WIN32
  if (status) *status = result;
#else
  if (status) *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
#endif
  return out;
}

std::string quoted(const fs::path& path) {
  return "'" + path.string() + "'";
}

// "notBefore=2024-03-05 14:07:09Z" (openssl -dateopt iso_8601) as UTC seconds.
std::time_t parse_iso_date(const std::string& line) {
  std::tm tm{};
  std::istringstream in(line.substr(line.find('=') + 1));
  in >> std::get_time(&tm, "%Y-%m-%d %H:%M:%S");
  EXPECT_FALSE(in.fail()) << line;
  return ::timegm(&tm);
}

std::vector<std::string> trimmed_lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Without the indentation and openssl's trailing blanks.
    const auto start = line.find_first_not_of(' ');
    const auto end = line.find_last_not_of(" \r");
    lines.push_back(start == std::string::npos ? "" : line.substr(start, end - start + 1));
  }
  return lines;
}

// The certificate and key as the real openssl command-line tool reads them.
class SelfSignedIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int status = -1;
    run("openssl version", &status);
    if (status != 0) GTEST_SKIP() << "the openssl command-line tool is not installed";
    generated_at_ = std::time(nullptr);
    write_self_signed_identity(key_, cert_, "test-host.example",
                               {"100.64.0.5", "not-an-address", "10.0.0.7", "1.2.3.4xyz"});
  }

  std::string x509(const std::string& options) {
    int status = -1;
    const std::string out =
        run("openssl x509 -in " + quoted(cert_) + " -noout " + options, &status);
    EXPECT_EQ(status, 0) << out;
    return out;
  }

  test::TempDir dir_;
  fs::path key_ = dir_ / "host-key.pem";
  fs::path cert_ = dir_ / "host-cert.pem";
  std::time_t generated_at_ = 0;
};

TEST_F(SelfSignedIdentityTest, CertificateFields) {
  const std::string text = x509("-text");
  EXPECT_NE(text.find("Version: 3 (0x2)"), std::string::npos) << text;
  EXPECT_NE(text.find("Public-Key: (2048 bit)"), std::string::npos) << text;
  EXPECT_NE(text.find("Exponent: 65537 (0x10001)"), std::string::npos) << text;

  const auto lines = trimmed_lines_of(text);
  std::vector<std::string> signature_algorithms;
  std::vector<std::string> extensions;
  std::string san;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].starts_with("Signature Algorithm: ")) signature_algorithms.push_back(lines[i]);
    if (lines[i].starts_with("X509v3 ") && lines[i] != "X509v3 extensions:") {
      extensions.push_back(lines[i]);
      if (i + 1 < lines.size()) san = lines[i + 1];
    }
  }
  // Once inside the certificate, once for the signature itself.
  EXPECT_EQ(signature_algorithms,
            std::vector<std::string>(2, "Signature Algorithm: sha256WithRSAEncryption"));
  // One extension, not critical ("critical" would follow the name).
  EXPECT_EQ(extensions, std::vector<std::string>{"X509v3 Subject Alternative Name:"});
  // Addresses in the order given; texts that are not addresses left out.
  EXPECT_EQ(san,
            "DNS:test-host.example, DNS:localhost, IP Address:100.64.0.5, IP Address:10.0.0.7");
}

TEST_F(SelfSignedIdentityTest, SubjectAndIssuerAreOrganisationThenHostName) {
  // RFC 2253 writes the last name component first.
  EXPECT_EQ(x509("-subject -issuer -nameopt RFC2253"),
            "subject=CN=test-host.example,O=Tarvok Private Apps\n"
            "issuer=CN=test-host.example,O=Tarvok Private Apps\n");
}

TEST_F(SelfSignedIdentityTest, ValidFromFiveMinutesAgoForTenYears) {
  const auto lines = trimmed_lines_of(x509("-dates -dateopt iso_8601"));
  ASSERT_EQ(lines.size(), 2u);
  const std::time_t not_before = parse_iso_date(lines[0]);
  const std::time_t not_after = parse_iso_date(lines[1]);
  EXPECT_EQ(not_after - not_before, 3650L * 86400 + 300);
  EXPECT_LE(std::abs(not_before - (generated_at_ - 300)), 5) << lines[0];
}

TEST_F(SelfSignedIdentityTest, SerialIsAFreshPositiveNumberOfAtMost159Bits) {
  auto serial_of = [&]() {
    std::string line = x509("-serial");
    line = line.substr(line.find('=') + 1);
    line.erase(line.find_last_not_of("\r\n") + 1);
    return line;
  };
  const std::string serial = serial_of();
  ASSERT_FALSE(serial.empty());
  EXPECT_NE(serial[0], '-');
  EXPECT_EQ(serial.find_first_not_of("0123456789ABCDEF"), std::string::npos) << serial;
  const std::string digits = serial.substr(std::min(serial.find_first_not_of('0'), serial.size()));
  ASSERT_FALSE(digits.empty()) << "serial is zero";
  const int top = std::stoi(digits.substr(0, 1), nullptr, 16);
  const int top_bits = top >= 8 ? 4 : top >= 4 ? 3 : top >= 2 ? 2 : 1;
  EXPECT_LE((digits.size() - 1) * 4 + top_bits, 159u) << serial;

  write_self_signed_identity(key_, cert_, "test-host.example", {});
  EXPECT_NE(serial_of(), serial);
}

TEST_F(SelfSignedIdentityTest, SignatureVerifiesAndMatchesTheKey) {
  int status = -1;
  const std::string verify =
      run("openssl verify -CAfile " + quoted(cert_) + " " + quoted(cert_), &status);
  EXPECT_EQ(status, 0) << verify;
  EXPECT_NE(verify.find(": OK"), std::string::npos) << verify;

  EXPECT_EQ(x509("-pubkey"), run("openssl pkey -in " + quoted(key_) + " -pubout"));
  const std::string check = run("openssl pkey -in " + quoted(key_) + " -check -noout", &status);
  EXPECT_EQ(status, 0) << check;
}

TEST_F(SelfSignedIdentityTest, KeyIsUnencryptedPkcs8PemForTheOwnerOnly) {
  const std::string pem = test::read_file(key_);
  EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----\n")) << pem.substr(0, 40);
  EXPECT_EQ(pem.find("ENCRYPTED"), std::string::npos);
  // Neither the group nor others may read the private key (Windows keeps the
  // profile folder private through its own access lists instead).
#ifndef _WIN32
  const auto perms = fs::status(key_).permissions();
  EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
#endif
  EXPECT_TRUE(test::read_file(cert_).starts_with("-----BEGIN CERTIFICATE-----\n"));
}

TEST_F(SelfSignedIdentityTest, FingerprintIsTheSha256OfTheDerForm) {
  std::string expected = x509("-fingerprint -sha256");
  expected = expected.substr(expected.find('=') + 1);
  expected.erase(expected.find_last_not_of("\r\n") + 1);
  const std::string fingerprint = pem_certificate_fingerprint(cert_);
  EXPECT_EQ(fingerprint, expected);
  EXPECT_EQ(fingerprint.size(), 95u);
  EXPECT_TRUE(std::regex_match(fingerprint, std::regex("([0-9A-F]{2}:){31}[0-9A-F]{2}")));
}

}  // namespace
}  // namespace tqr::app
