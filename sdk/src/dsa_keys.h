#pragma once

// The link's identity and the handshake's key arithmetic: a P-256 key pair kept in the key file,
// the dsId derived from it, the ECDH secret with the broker's temporary key, `auth` and the
// token hash. Pure functions over bytes and strings; no I/O except the key file helpers.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

namespace tervik::pellum_sdk::dsa {

// Length of base64url(SHA-256(...)) without padding: the hash tail of every dsId.
constexpr std::size_t DSID_HASH_CHARS = 43;

// A key pair on prime256v1. Copies share the underlying OpenSSL key (it is immutable).
class EcKey {
  public:
    // A fresh random key pair.
    static EcKey generate();
    // The key pair for the big-endian scalar `d` (31 to 33 bytes; a 33rd byte must be a leading
    // zero). Throws the SDK exception (9005) when `d` is no valid private key.
    static EcKey from_private(const std::vector<std::uint8_t>& d);

    // 32 bytes, big-endian.
    std::vector<std::uint8_t> private_bytes() const;
    // 65 bytes: 0x04 || X || Y.
    const std::vector<std::uint8_t>& public_point() const noexcept { return public_point_; }

    // X coordinate of d * peer, exactly 32 bytes big-endian. `peer_point` is an uncompressed
    // point; throws the SDK exception (9005) when it is not a point of the curve.
    std::vector<std::uint8_t> shared_secret(const std::vector<std::uint8_t>& peer_point) const;

  private:
    std::shared_ptr<EVP_PKEY> key_;
    std::vector<std::uint8_t> public_point_;
};

// name + "-" + base64url(SHA-256(public point)).
std::string make_dsid(const std::string& name, const std::vector<std::uint8_t>& public_point);
// base64url(SHA-256(UTF-8 salt || secret)).
std::string make_auth(const std::string& salt, const std::vector<std::uint8_t>& secret);
// token[0..16) + base64url(SHA-256(dsId + token)).
std::string make_token_hash(const std::string& dsid, const std::string& token);

// Key file text: base64url(d, 32 bytes) + " " + base64url(Q, 65 bytes), no newline.
std::string format_key_file(const EcKey& key);
// Reads key file text tolerantly: surrounding white space, either base64 alphabet with or
// without padding, d of 31 to 33 bytes, Q missing (recomputed). A Q that is present must equal
// d * G. Throws the SDK exception (9005) with the reason otherwise.
EcKey parse_key_file(const std::string& text);

// Reads the key file, or creates it (mode 0600) with a new key when it does not exist. A file
// that cannot be used is renamed aside ("<file>.corrupt-<unix time>") and replaced by a new key;
// `report` hears about that. Throws std::system_error when the file cannot be written.
EcKey load_or_create_key_file(const std::string& file,
                              const std::function<void(const std::string&)>& report);

} // namespace tervik::pellum_sdk::dsa
