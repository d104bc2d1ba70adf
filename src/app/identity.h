#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <vector>

// The host's network identity: its IPv4 addresses and the self-signed TLS
// certificate that viewers pin by fingerprint (its name is platform::host_name).
namespace tqr::app {

// IPv4 addresses of this computer, as texts: those its host name resolves to
// (less 127.x), plus the source address the system picks for the route to
// 192.0.2.1 (no packet is sent). Failures contribute nothing, so the list may
// be empty. Sorted by sort_ipv4_addresses.
std::vector<std::string> local_ipv4_addresses();

// Duplicates removed, then every address not in 100.x (the Tailscale range)
// before those that are; each group in plain text order (so 192.168.1.10 comes
// before 192.168.1.9).
std::vector<std::string> sort_ipv4_addresses(std::vector<std::string> addresses);

// Writes a fresh RSA-2048 key (PKCS#8 PEM, unencrypted) to key_path, then a
// self-signed X.509 v3 certificate (PEM) to cert_path: subject and issuer
// O "Tarvok Private Apps" then CN host; a random positive serial of up to 159
// bits; valid from 5 minutes before now to 3650 days after; one non-critical
// Subject Alternative Name extension holding DNS host, DNS "localhost" and an
// IP entry per address (texts that are not IP addresses are skipped); signed
// with SHA-256 and RSA (PKCS #1 v1.5). Throws std::runtime_error or
// std::filesystem::filesystem_error.
void write_self_signed_identity(const std::filesystem::path& key_path,
                                const std::filesystem::path& cert_path, const std::string& host,
                                const std::vector<std::string>& addresses);

// SHA-256 of a certificate's DER bytes as 32 upper-case hex pairs joined by
// ":" (95 characters): the form the hello announces and viewers pin.
std::string sha256_fingerprint(std::span<const unsigned char> der);

// The fingerprint of the (first) certificate in a PEM file. Throws
// std::runtime_error when the file cannot be read or holds no certificate.
std::string pem_certificate_fingerprint(const std::filesystem::path& cert_path);

}  // namespace tqr::app
