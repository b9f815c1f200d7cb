#pragma once

// A certificate authority made for one test run, and a server certificate it
// signed for 127.0.0.1 and localhost. Nothing is written to disk.

#include <string>

namespace korvane_test {

struct TestCertificates {
    std::string ca_pem;           // the authority's certificate
    std::string server_cert_pem;  // the server's certificate
    std::string server_key_pem;   // the server's private key
    std::string other_ca_pem;     // an authority that signed nothing here
};

TestCertificates make_test_certificates();

}  // namespace korvane_test
