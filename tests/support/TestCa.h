#pragma once
// A certificate authority made by a test: a fresh CA key and self-signed certificate, and server
// certificates it signs, written as PEM files into a folder the test owns (a TempDir).

#include <filesystem>
#include <memory>
#include <string>

namespace tarvel::test {

struct TestCertificate {
    std::filesystem::path certFile;  // PEM certificate
    std::filesystem::path keyFile;   // PEM private key, unencrypted
};

class TestCa {
public:
    // Writes "<stem>.crt" and "<stem>.key" for a new CA named commonName into dir.
    explicit TestCa(const std::filesystem::path& dir, const std::string& commonName = "Tarvel Test CA",
                    const std::string& stem = "ca");
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    const TestCertificate& ca() const { return ca_; }
    const std::filesystem::path& certFile() const { return ca_.certFile; }

    // Issues a server certificate valid from an hour ago for validDays days, for the given subject
    // alternative names in OpenSSL's notation, and writes "<stem>.crt" and "<stem>.key" beside the CA's.
    TestCertificate Issue(const std::string& stem, const std::string& subjectAltNames = "DNS:localhost,IP:127.0.0.1",
                          int validDays = 2) const;

private:
    struct Keys;
    std::filesystem::path dir_;
    TestCertificate ca_;
    std::unique_ptr<Keys> keys_;
};

}  // namespace tarvel::test
