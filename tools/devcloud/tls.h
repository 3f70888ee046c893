// Certificates of the development control centre: a private CA kept in the
// service's folder and server certificates issued by it at every start.
//
// Keys are ECDSA P-256; certificates and keys travel as PEM text.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/common/error.h"

namespace vexaro::devcloud {

struct Certificate {
  std::string certPem;
  std::string keyPem;
};

// A self-signed CA certificate valid for ten years.
common::Result<Certificate> MakeCA(const std::string& commonName);

struct ServerCertOptions {
  std::vector<std::string> dnsNames;  // subjectAltName DNS entries
  std::vector<std::string> ips;       // subjectAltName IP entries (IPv4 or IPv6 text)
  bool expired = false;               // valid from two days ago until yesterday
};

// A TLS server certificate issued by ca.
common::Result<Certificate> MakeServerCert(const Certificate& ca, const ServerCertOptions& options);

// Reads "ca.pem" and "ca.key" from dir, or makes them (files 0600) when
// either is missing.
common::Result<Certificate> LoadOrMakeCA(const std::filesystem::path& dir);

}  // namespace vexaro::devcloud
