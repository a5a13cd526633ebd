/*
 * Makes a self-signed certificate authority with a P-256 key and issues server certificates signed
 * by it. Each certificate is written as a PEM certificate and an unencrypted PEM key in the given
 * folder. The constructor builds and signs the CA once and keeps its key and certificate in Keys;
 * Issue reads them to name the issuer and to sign. Each step that fails throws std::runtime_error
 * through Check.
 */
#include "tests/support/TestCa.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tarvel::test {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

void Check(bool ok, const char* what)
{
    if (!ok) throw std::runtime_error(std::string("TestCa: ") + what + " failed");
}

Pkey NewKey()
{
    Pkey key(EVP_EC_gen("P-256"));
    Check(key != nullptr, "EC key generation");
    return key;
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Both issuer and subject are set, so "hash" is computed from the subject's key and
    // "keyid:always" from the issuer's subject key identifier.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    Check(ext != nullptr, "extension");
    // X509_add_ext stores its own copy, so the local extension is freed before the result is
    // checked.
    int ok = X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    Check(ok == 1, "adding an extension");
}

Cert NewCert(EVP_PKEY* key, const std::string& cn, int validDays)
{
    // One atomic counter is shared by every CA and certificate in the process, so serial numbers
    // stay distinct: the first is 1000, the next 1001.
    static std::atomic<long> serial{1000};
    Cert cert(X509_new());
    Check(cert != nullptr, "X509_new");
    // Version field 2 means X.509 v3, which extensions need.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    // Valid from one hour in the past; the end lies validDays days ahead, so 30 days gives
    // 2,592,000 seconds.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * validDays);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                               -1, 0);
    return cert;
}

void WritePem(const std::filesystem::path& certPath, X509* cert, const std::filesystem::path& keyPath,
              EVP_PKEY* key)
{
    FILE* f = std::fopen(certPath.c_str(), "wb");
    Check(f != nullptr, "opening the certificate file");
    int ok = PEM_write_X509(f, cert);
    std::fclose(f);
    Check(ok == 1, "writing the certificate");
    f = std::fopen(keyPath.c_str(), "wb");
    Check(f != nullptr, "opening the key file");
    // A null cipher and password mean the key is written unencrypted.
    ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    Check(ok == 1, "writing the key");
}

}  // namespace

struct TestCa::Keys {
    Pkey key;
    Cert cert;
};

TestCa::TestCa(const std::filesystem::path& dir, const std::string& commonName, const std::string& stem)
    : dir_(dir), keys_(std::make_unique<Keys>())
{
    {
        keys_->key = NewKey();
        keys_->cert = NewCert(keys_->key.get(), commonName, 30);
        // Self-signed: the issuer is the certificate's own subject.
        X509_set_issuer_name(keys_->cert.get(), X509_get_subject_name(keys_->cert.get()));
        AddExtension(keys_->cert.get(), keys_->cert.get(), NID_basic_constraints, "critical,CA:TRUE");
        AddExtension(keys_->cert.get(), keys_->cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
        AddExtension(keys_->cert.get(), keys_->cert.get(), NID_subject_key_identifier, "hash");
        Check(X509_sign(keys_->cert.get(), keys_->key.get(), EVP_sha256()) > 0, "signing the CA");
        ca_ = {dir / (stem + ".crt"), dir / (stem + ".key")};
        WritePem(ca_.certFile, keys_->cert.get(), ca_.keyFile, keys_->key.get());
    }
}

TestCa::~TestCa() = default;

TestCertificate TestCa::Issue(const std::string& stem, const std::string& subjectAltNames, int validDays) const
{
    Pkey key = NewKey();
    Cert cert = NewCert(key.get(), stem, validDays);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(keys_->cert.get()));
    AddExtension(cert.get(), keys_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert.get(), keys_->cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
    AddExtension(cert.get(), keys_->cert.get(), NID_ext_key_usage, "serverAuth");
    // This relies on the subject key identifier that the constructor added to the CA.
    AddExtension(cert.get(), keys_->cert.get(), NID_authority_key_identifier, "keyid:always");
    if (!subjectAltNames.empty())
        AddExtension(cert.get(), keys_->cert.get(), NID_subject_alt_name, subjectAltNames);
    Check(X509_sign(cert.get(), keys_->key.get(), EVP_sha256()) > 0, "signing the certificate");
    TestCertificate out{dir_ / (stem + ".crt"), dir_ / (stem + ".key")};
    WritePem(out.certFile, cert.get(), out.keyFile, key.get());
    return out;
}

}  // namespace tarvel::test
