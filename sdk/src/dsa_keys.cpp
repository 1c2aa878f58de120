/*
 * Builds P-256 keys from a private scalar, whether drawn at random or read from a key file: both
 * routes pass through from_private(), which checks the range and computes the public point itself.
 * A stored public key is therefore only compared, not used. The key file loader sits on top: it
 * parses what it finds, moves an unusable file aside and writes a new key in its place. Helpers
 * signal errors by throwing through fail(), so OpenSSL objects are held in smart pointers that
 * free them on the way out.
 */
#include "dsa_keys.h"

#include "node_store.h"
#include "pellum_sdk/crypto.h"
#include "pellum_sdk/error.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <sstream>
#include <sys/stat.h>
#include <system_error>

namespace tervik::pellum_sdk::dsa {
namespace {

constexpr std::size_t SCALAR_BYTES = 32;
constexpr std::size_t POINT_BYTES = 65;
// Must name the same curve as the NID in curve(): range and point checks use the group from there,
// while pkey_from() selects the curve by this string.
constexpr const char* CURVE_NAME = "prime256v1";

// Wipes the number before freeing it, since these objects hold private scalars.
struct BnFree {
    void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
struct BnCtxFree {
    void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};
struct GroupFree {
    void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
};
struct PointFree {
    void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
struct BldFree {
    void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;
using Group = std::unique_ptr<EC_GROUP, GroupFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Being noreturn lets generate() and decode() end in a call to it without a return statement.
[[noreturn]] void fail(const std::string& text) { throw exception(errc::invalid_value, text); }

Group curve() {
    Group g(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    if (!g)
        fail("prime256v1 is not available");
    return g;
}

// Builds an EVP_PKEY from OSSL params; `selection` is EVP_PKEY_KEYPAIR or EVP_PKEY_PUBLIC_KEY.
std::shared_ptr<EVP_PKEY> pkey_from(const BIGNUM* priv, const std::vector<std::uint8_t>& pub,
                                    int selection) {
    // The builder keeps pointers to the pushed values and copies them only in
    // OSSL_PARAM_BLD_to_param, so priv and pub must stay alive until then.
    std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
    if (!bld ||
        OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, CURVE_NAME, 0) !=
            1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(),
                                         pub.size()) != 1 ||
        (priv != nullptr &&
         OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv) != 1)) {
        fail("cannot build the key parameters");
    }
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, selection, params.get()) != 1) {
        fail("cannot load the key");
    }
    // EVP_PKEY is an opaque type that plain delete cannot release, so the deleter travels with the
    // pointer; the last EcKey copy to go frees the key.
    return std::shared_ptr<EVP_PKEY>(raw, PkeyFree());
}

// Checks that `point` is an uncompressed point of the curve.
void check_point(const EC_GROUP* group, const std::vector<std::uint8_t>& point) {
    // The length is tested first, so point[0] is not read from an empty vector. Compressed points,
    // 33 bytes starting with 0x02 or 0x03, are refused here.
    if (point.size() != POINT_BYTES || point[0] != 0x04)
        fail("a public key must be a 65-byte uncompressed point");
    BnCtx ctx(BN_CTX_new());
    Point p(EC_POINT_new(group));
    // EC_POINT_oct2point fails for coordinates that do not satisfy the curve equation; the decoded
    // point itself is not needed afterwards.
    if (!ctx || !p ||
        EC_POINT_oct2point(group, p.get(), point.data(), point.size(), ctx.get()) != 1) {
        fail("the public key is not a point of prime256v1");
    }
}

// Replaces the decoder's general message with one that names the bad field, which ends up in the
// report about an unusable key file.
std::vector<std::uint8_t> decode(const std::string& text, const char* what) {
    try {
        return crypto::decode_base64(text);
    } catch (const std::exception&) {
        fail(std::string("the key file's ") + what + " is no base64");
    }
}

std::string trim(const std::string& s) {
    std::size_t b = 0, e = s.size();
    // The cast matters because std::isspace is undefined for negative char values, which bytes
    // above 0x7F can be.
    while (b < e && std::isspace(static_cast<unsigned char>(s[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])))
        --e;
    return s.substr(b, e - b);
}

} // namespace

EcKey EcKey::generate() {
    // Draw scalars until one is in [1, n-1]; for P-256 the first almost always is.
    Group group = curve();
    const BIGNUM* order = EC_GROUP_get0_order(group.get());
    // The bound turns a random source that keeps giving unusable values into an error instead of
    // an endless loop.
    for (int i = 0; i < 64; ++i) {
        std::vector<std::uint8_t> d = crypto::random_bytes(SCALAR_BYTES);
        Bn bn(BN_bin2bn(d.data(), static_cast<int>(d.size()), nullptr));
        if (bn && !BN_is_zero(bn.get()) && BN_cmp(bn.get(), order) < 0)
            return from_private(d);
    }
    fail("the random source gave no usable key");
}

EcKey EcKey::from_private(const std::vector<std::uint8_t>& d_in) {
    std::vector<std::uint8_t> d = d_in;
    // A signed big-endian encoder puts a zero byte before a scalar whose top bit is set, giving 33
    // bytes; one that strips leading zeros may give 31. The first is cut to 32 here. The second
    // needs no padding, as BN_bin2bn reads the missing top byte as zero.
    if (d.size() == SCALAR_BYTES + 1 && d[0] == 0)
        d.erase(d.begin());
    if (d.size() < SCALAR_BYTES - 1 || d.size() > SCALAR_BYTES)
        fail("a private key must have 31 to 33 bytes");
    Group group = curve();
    Bn priv(BN_bin2bn(d.data(), static_cast<int>(d.size()), nullptr));
    // Valid scalars run from 1 to order - 1. Zero would give the point at infinity, which has no
    // 65-byte form.
    if (!priv || BN_is_zero(priv.get()) ||
        BN_cmp(priv.get(), EC_GROUP_get0_order(group.get())) >= 0) {
        fail("the private key is out of range");
    }
    BnCtx ctx(BN_CTX_new());
    Point pub(EC_POINT_new(group.get()));
    std::vector<std::uint8_t> point(POINT_BYTES);
    // The scalar in the third argument of EC_POINT_mul multiplies the curve's generator; the two
    // null arguments leave out the optional second term.
    if (!ctx || !pub ||
        EC_POINT_mul(group.get(), pub.get(), priv.get(), nullptr, nullptr, ctx.get()) != 1 ||
        EC_POINT_point2oct(group.get(), pub.get(), POINT_CONVERSION_UNCOMPRESSED, point.data(),
                           point.size(), ctx.get()) != POINT_BYTES) {
        fail("cannot compute the public key");
    }
    EcKey key;
    // pkey_from() has to read point before the next line moves it into the key.
    key.key_ = pkey_from(priv.get(), point, EVP_PKEY_KEYPAIR);
    key.public_point_ = std::move(point);
    return key;
}

std::vector<std::uint8_t> EcKey::private_bytes() const {
    // Must start as null so that OpenSSL allocates the number; the caller then owns it, and Bn
    // takes it over below.
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1)
        fail("the key has no private part");
    Bn priv(raw);
    std::vector<std::uint8_t> out(SCALAR_BYTES);
    // Pads with zeros on the left, so a scalar with a small value still fills 32 bytes and the key
    // file text keeps a fixed length.
    if (BN_bn2binpad(priv.get(), out.data(), static_cast<int>(out.size())) !=
        static_cast<int>(SCALAR_BYTES)) {
        fail("the private key does not fit 32 bytes");
    }
    return out;
}

std::vector<std::uint8_t> EcKey::shared_secret(const std::vector<std::uint8_t>& peer_point) const {
    Group group = curve();
    // Comes before any use of the peer's bytes, so that a wrong point is reported as such and no
    // secret is derived from it.
    check_point(group.get(), peer_point);
    auto peer = pkey_from(nullptr, peer_point, EVP_PKEY_PUBLIC_KEY);
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
    std::size_t len = 0;
    // The derive call with a null buffer only asks for the size; the second one below fills the
    // buffer and sets len to the bytes really written.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1) {
        fail("ECDH with the broker's key failed");
    }
    std::vector<std::uint8_t> secret(len);
    if (EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1)
        fail("ECDH with the broker's key failed");
    secret.resize(len);
    // The X coordinate is 32 bytes big-endian; pad a short one on the left.
    if (secret.size() < SCALAR_BYTES)
        secret.insert(secret.begin(), SCALAR_BYTES - secret.size(), 0);
    // Keeps the last 32 bytes, the low end of a big-endian number: of 33 bytes, the first is
    // removed.
    if (secret.size() > SCALAR_BYTES)
        secret.erase(secret.begin(), secret.end() - SCALAR_BYTES);
    return secret;
}

// The hash tail has a fixed length: a 32-byte digest encodes to 10 groups of 4 characters plus 3
// for the last two bytes, which makes 43. A new key changes the dsId even when the name stays the
// same.
std::string make_dsid(const std::string& name, const std::vector<std::uint8_t>& public_point) {
    std::string point(public_point.begin(), public_point.end());
    return name + "-" + crypto::encode_base64url(crypto::sha256(point));
}

// The string serves as a byte buffer here; appending by iterators keeps zero bytes inside the
// secret.
std::string make_auth(const std::string& salt, const std::vector<std::uint8_t>& secret) {
    std::string input = salt;
    input.append(secret.begin(), secret.end());
    return crypto::encode_base64url(crypto::sha256(input));
}

// The hash covers the whole token, not just what follows the 16 characters shown in front. A
// 48-character token gives 16 + 43 = 59 characters; one shorter than 16 is put in front whole, as
// substr stops at its end.
std::string make_token_hash(const std::string& dsid, const std::string& token) {
    return token.substr(0, 16) + crypto::encode_base64url(crypto::sha256(dsid + token));
}

// Gives 43 + 1 + 87 = 131 characters. Neither field can contain a space, so one space is enough to
// separate them.
std::string format_key_file(const EcKey& key) {
    return crypto::encode_base64url(key.private_bytes()) + " " +
           crypto::encode_base64url(key.public_point());
}

EcKey parse_key_file(const std::string& text) {
    std::string body = trim(text);
    if (body.empty())
        fail("the key file is empty");
    std::string d_text = body, q_text;
    // The body is already trimmed, so white space found here must lie between two fields; any left
    // after the second trim means a third field.
    std::size_t space = body.find_first_of(" \t\r\n");
    if (space != std::string::npos) {
        d_text = body.substr(0, space);
        q_text = trim(body.substr(space));
        if (q_text.find_first_of(" \t\r\n") != std::string::npos)
            fail("the key file has more than two fields");
    }
    EcKey key = EcKey::from_private(decode(d_text, "private key"));
    // Compares decoded bytes, so the stored public key may use either alphabet and any accepted
    // padding.
    if (!q_text.empty() && decode(q_text, "public key") != key.public_point()) {
        fail("the key file's public key does not belong to its private key");
    }
    return key;
}

EcKey load_or_create_key_file(const std::string& file,
                              const std::function<void(const std::string&)>& report) {
    std::ifstream in(file, std::ios::binary);
    if (in) {
        std::stringstream text;
        // A key file is one short line; do not read more than a few kilobytes of anything else.
        char buf[4096];
        in.read(buf, sizeof buf);
        text.write(buf, in.gcount());
        try {
            // A completely filled buffer counts as too long, which makes 4095 bytes the longest
            // text that reaches the parser. Throwing inside the try block sends this case down the
            // same path as a parse error.
            if (in.gcount() == static_cast<std::streamsize>(sizeof buf))
                fail("the key file is too long");
            return parse_key_file(text.str());
        } catch (const exception& e) {
            in.close();
            std::string aside =
                file + ".corrupt-" +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
            // If the old file cannot be moved, the error goes to the caller; carrying on would
            // overwrite the only copy of that key.
            if (std::rename(file.c_str(), aside.c_str()) != 0) {
                throw std::system_error(errno, std::generic_category(),
                                        "cannot move the unusable key file " + file + " aside");
            }
            // Calling an empty std::function throws, so a caller may pass none and simply hears
            // nothing.
            if (report) {
                report("key file " + file + " is unusable (" + e.what() + "); kept as " + aside +
                       ", a new key makes this a new link for the broker");
            }
        }
    }
    EcKey key = EcKey::generate();
    // The key is stored before it is returned: if writing throws, the caller gets no key that
    // would be gone at the next start, and with it the dsId.
    write_file_atomically(file, format_key_file(key));
    return key;
}

} // namespace tervik::pellum_sdk::dsa
