/*
 * Checks the key side of the DSA handshake: fixed vectors for the values derived from a key,
 * refusal of bad keys and points, the text form of a key, and the key file on disk. A private key
 * is a 32-byte scalar and a public key a 65-byte uncompressed point; both become base64url only
 * when they are put into text. The file tests share a fixture that gives each test its own
 * directory and collects what the loader reports.
 */
#include "dsa_keys.h"
#include "pellum_sdk/crypto.h"
#include "pellum_sdk/error.h"

#include <boost/filesystem.hpp>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

namespace tervik::pellum_sdk::dsa {
namespace {

// The published connection test case.
const char* const LINK_D = "M6S41GAL0gH0I97Hhy7A2-icf8dHnxXPmYIRwem03HE";
const char* const LINK_Q =
    "BEACGownMzthVjNFT7Ry-RPX395kPSoUqhQ_H_vz0dZzs5RYoVJKA16XZhdYd__ksJP0DOlwQXAvoDjSMWAhkg4";
// A second key pair that stands for the broker's temporary key. LINK_D with TEMP_Q and TEMP_D with
// LINK_Q must both lead to SECRET_HEX.
const char* const TEMP_D = "rL23cF6HxmEoIaR0V2aORlQVq2LLn20FCi4_lNdeRkk";
const char* const TEMP_Q =
    "BCVrEhPXmozrKAextseekQauwrRz3lz2sj56td9j09Oajar0RoVR5Uo95AVuuws1vVEbDzhOUu7freU0BXD759U";
const char* const SECRET_HEX = "116db13ae4a9f7e8ce4a6ff7a808451930f0e95628ca861da5183c730d16c212";

std::vector<std::uint8_t> b64(const std::string& s) { return crypto::decode_base64(s); }

std::string hex(const std::vector<std::uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        // High half first, in lower case to match SECRET_HEX: 0xc0 gives 'c' from 0xc0 >> 4 = 12,
        // then '0'.
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string to_std_base64_padded(const std::vector<std::uint8_t>& bytes) {
    return crypto::encode_base64(bytes);
}

TEST(DsaKeys, PublishedVectors) {
    EcKey link = EcKey::from_private(b64(LINK_D));
    EXPECT_EQ(crypto::encode_base64url(link.public_point()), LINK_Q);
    EXPECT_EQ(crypto::encode_base64url(link.private_bytes()), LINK_D);
    // The id is the given name, a '-', and 43 base64url characters, which is the length of 32
    // bytes without padding. It depends on the public point, so a new key means a new id.
    EXPECT_EQ(make_dsid("test", link.public_point()),
              "test-s-R9RKdvC2VNkfRwpNDMMpmT_YWVbhPLfbIc-7g4cpc");

    auto secret = link.shared_secret(b64(TEMP_Q));
    EXPECT_EQ(hex(secret), SECRET_HEX);
    EXPECT_EQ(make_auth("0000", secret), "V2G2oxtiFUDw3SflXMqQYloc7emVc_lJOJKe_5Q57pe");
    // The broker side of the exchange gives the same secret.
    EXPECT_EQ(hex(EcKey::from_private(b64(TEMP_D)).shared_secret(link.public_point())), SECRET_HEX);

    // The result keeps the first 16 characters of the token, "RMtO6mEJmUlJfoWf", in clear and
    // replaces the rest with 43 base64url characters computed from the id and the token.
    EXPECT_EQ(make_token_hash("test-wjN6iQTk7TOXZbHHkQDH1T2zfrPcphTxchiPvTgzbww",
                              "RMtO6mEJmUlJfoWfofiLgjguUEpuIzWP3sXeoBNSbLIVumlw"),
              "RMtO6mEJmUlJfoWfegkDI-jCG-4J2Ke1L26hX_63vHlq9zsRJbFUWWIgE8U");
}

TEST(DsaKeys, AuthHashesTheSaltAsUtf8Text) {
    std::vector<std::uint8_t> secret(32, 0x42);
    // Multi-byte characters go into the hash as the bytes they are: 10 bytes for these 7
    // characters, followed by the 32 raw bytes of the secret, 42 in all. Re-encoding the salt, or
    // adding the secret as hex or base64, would give another value.
    std::string salt = "s\xC3\xA4lt\xEF\xBF\xBD-1";
    std::string input = salt + std::string(secret.begin(), secret.end());
    EXPECT_EQ(make_auth(salt, secret), crypto::encode_base64url(crypto::sha256(input)));
}

TEST(DsaKeys, SharedSecretIsAlways32BytesAndAgrees) {
    // About one secret in 256 has a leading zero byte; agreement must hold for all of them.
    for (int i = 0; i < 300; ++i) {
        EcKey a = EcKey::generate();
        EcKey b = EcKey::generate();
        auto ab = a.shared_secret(b.public_point());
        // A big-number conversion that drops leading zeros would return 31 bytes here. With 300
        // pairs the chance of meeting at least one such secret is 1 - (255/256)^300, about 0.69,
        // so a single passing run is not full proof.
        ASSERT_EQ(ab.size(), 32u);
        ASSERT_EQ(ab, b.shared_secret(a.public_point()));
    }
}

TEST(DsaKeys, RejectsBadKeysAndPoints) {
    EcKey key = EcKey::generate();
    std::vector<std::uint8_t> off_curve = key.public_point();
    // Index 64 is the last byte of y (one marker byte, 32 of x, 32 of y). The point keeps its
    // length and marker, but y no longer fits x.
    off_curve[64] ^= 1;
    std::vector<std::uint8_t> compressed(key.public_point().begin(),
                                         key.public_point().begin() + 33);
    // 0x02 marks a compressed point with even y. That is a standard way to write a point, yet
    // shared_secret takes only the 65-byte form.
    compressed[0] = 0x02;
    for (const auto& point : {off_curve, compressed, std::vector<std::uint8_t>{}}) {
        EXPECT_THROW(key.shared_secret(point), exception);
    }
    // Zero and a value above the group order are no private keys; 30 and 34 bytes are wrong
    // lengths. The 31-byte and 33-byte forms that parse_key_file accepts are tested further down.
    for (const auto& d : {std::vector<std::uint8_t>(32, 0), std::vector<std::uint8_t>(32, 0xFF),
                          std::vector<std::uint8_t>(30, 1), std::vector<std::uint8_t>(34, 1)}) {
        EXPECT_THROW(EcKey::from_private(d), exception);
    }
}

TEST(DsaKeys, KeyFileRoundTripAndTolerantReading) {
    EcKey key = EcKey::from_private(b64(LINK_D));
    std::string canonical = format_key_file(key);
    EXPECT_EQ(canonical, std::string(LINK_D) + " " + LINK_Q);
    // 43 characters for the 32-byte scalar, one space, and 87 for the 65-byte point.
    EXPECT_EQ(canonical.size(), 131u);

    std::vector<std::uint8_t> d = b64(LINK_D);
    std::vector<std::uint8_t> d33 = d;
    d33.insert(d33.begin(), 0);
    struct Case {
        const char* what;
        std::string text;
    };
    const Case accepted[] = {
        {"canonical", canonical},
        {"trailing newline and spaces", "  " + canonical + "\r\n"},
        {"private key only", LINK_D},
        {"standard alphabet with padding",
         to_std_base64_padded(d) + " " + to_std_base64_padded(key.public_point())},
        {"33-byte private key with a leading zero", crypto::encode_base64url(d33) + " " + LINK_Q},
    };
    for (const auto& c : accepted) {
        // The public point follows from the private scalar, so equal points show that the same
        // private key was read.
        EXPECT_EQ(parse_key_file(c.text).public_point(), key.public_point()) << c.what;
    }

    // A scalar with a leading zero byte written in 31 bytes is the same key.
    std::vector<std::uint8_t> short_d = d;
    short_d[0] = 0;
    EcKey padded = EcKey::from_private(short_d);
    EcKey trimmed = parse_key_file(
        crypto::encode_base64url(std::vector<std::uint8_t>(short_d.begin() + 1, short_d.end())));
    EXPECT_EQ(trimmed.public_point(), padded.public_point());
    EXPECT_EQ(format_key_file(trimmed).size(), 131u);

    // Where both halves are given they must belong together: LINK_D with TEMP_Q is two readable
    // keys, but not one pair.
    const Case refused[] = {
        {"empty", "  \n"},
        {"public key of another key", std::string(LINK_D) + " " + TEMP_Q},
        {"not base64", "not*base64 " + std::string(LINK_Q)},
        {"three fields", canonical + " extra"},
        {"zero scalar", crypto::encode_base64url(std::vector<std::uint8_t>(32, 0))},
    };
    for (const auto& c : refused) {
        EXPECT_THROW(parse_key_file(c.text), exception) << c.what;
    }
}

class KeyFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A directory of its own for each test lets the search for set-aside files below count
        // only what that test produced.
        dir_ = boost::filesystem::temp_directory_path() /
               boost::filesystem::unique_path("dsa-key-%%%%%%%%");
        boost::filesystem::create_directories(dir_);
        file_ = (dir_ / ".dslink.key").string();
    }
    void TearDown() override { boost::filesystem::remove_all(dir_); }
    std::string read(const std::string& path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    boost::filesystem::path dir_;
    std::string file_;
    std::vector<std::string> reports_;
    std::function<void(const std::string&)> report_ = [this](const std::string& t) {
        reports_.push_back(t);
    };
};

TEST_F(KeyFileTest, CreatedOnceWithMode0600AndReused) {
    EcKey first = load_or_create_key_file(file_, report_);
    struct stat st {};
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    // The mask 0777 drops the file type bits that st_mode also holds; 0600 leaves reading and
    // writing to the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600);
    EXPECT_EQ(read(file_), format_key_file(first));
    EcKey second = load_or_create_key_file(file_, report_);
    // A fresh key on the second call would also change the id that make_dsid derives, so the link
    // would appear under another identity.
    EXPECT_EQ(second.public_point(), first.public_point());
    // Neither creating the file nor reading it back is worth a report; the next test shows the
    // case that is.
    EXPECT_TRUE(reports_.empty());
}

TEST_F(KeyFileTest, UnusableFileIsKeptAsideAndReplaced) {
    {
        std::ofstream out(file_);
        out << std::string(LINK_D) + " " + TEMP_Q;
    }
    EcKey key = load_or_create_key_file(file_, report_);
    EXPECT_EQ(read(file_), format_key_file(key));
    ASSERT_EQ(reports_.size(), 1u);
    int aside = 0;
    for (const auto& entry : boost::filesystem::directory_iterator(dir_)) {
        // rfind with position 0 can match only at the start of the name, so this is a prefix test.
        // The part after the prefix is left open.
        if (entry.path().filename().string().rfind(".dslink.key.corrupt-", 0) == 0) {
            ++aside;
            // The refused text must survive unchanged, so that a key damaged by hand can still be
            // recovered.
            EXPECT_EQ(read(entry.path().string()), std::string(LINK_D) + " " + TEMP_Q);
        }
    }
    EXPECT_EQ(aside, 1);
}

} // namespace
} // namespace tervik::pellum_sdk::dsa
