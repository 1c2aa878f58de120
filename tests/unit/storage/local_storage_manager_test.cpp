/*
 * Exercises LocalStorageManager against real files: named values kept in values.json under a root
 * folder, and certificate and key files kept in one folder per node path. StoreFixture gives each
 * test its own temporary directory, so no files pass from one test to the next. Stored values are
 * visible at once but reach the disk later, so tests that inspect the disk first call flush(),
 * remove something, destroy the manager or poll. What is on disk is checked by reading the file or
 * by opening a second manager on the same root.
 */
#include "local_storage_manager.h"

#include <atomic>
#include <boost/filesystem.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <pellum_sdk/pellum_sdk.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace fs = boost::filesystem;
namespace sdk = tervik::pellum_sdk;
using sdk::NodePath;
using sdk::Variant;

namespace {

// A freshly made self-signed certificate in PEM form.
std::vector<std::uint8_t> make_certificate_pem() {
    // Each OpenSSL object is held with its matching free function, so all of them are released on
    // return.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    // X.509 versions are encoded from zero, so 2 means version 3.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Offsets are seconds from now, giving one hour of validity. Making the certificate at run
    // time means the tests cannot start failing because a stored one has expired.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key.get());
    // The name belongs to the certificate, so adding an entry edits the certificate in place and
    // the pointer must not be freed.
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
    // Using the subject as issuer and signing with the certificate's own key makes it self-signed.
    // Signing comes last because the signature covers the fields set before it.
    X509_set_issuer_name(cert.get(), name);
    X509_sign(cert.get(), key.get(), EVP_sha256());
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(bio.get(), cert.get());
    char* data = nullptr;
    // The data pointer refers to memory owned by the BIO, so the bytes are copied out before it is
    // freed.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::vector<std::uint8_t>(data, data + size);
}

// Reads in binary mode, so zero bytes and line ends arrive unchanged. A file that cannot be opened
// gives an empty string, not an error.
std::string read_file(const fs::path& file) {
    std::ifstream in(file.string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates the parent folders first, because a test may write a document before the manager has
// made its root. The stream closes on return, so the text can be read straight afterwards.
void write_file(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file.string(), std::ios::binary | std::ios::trunc);
    out << text;
}

// Turns the outcome of a call into text that can be compared: the exception's message, or a fixed
// marker if the call returned normally. Anything not derived from std::exception passes through to
// the caller.
template <typename F> std::string error_of(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no exception>";
}

// Members are initialized in declaration order, and root and store depend on that. The root lies
// two levels below a directory that does not exist yet, so the manager has to create the parents
// too. Each % in the name becomes a random hex digit, which keeps parallel runs apart.
struct StoreFixture : testing::Test {
    fs::path dir = fs::temp_directory_path() / fs::unique_path("store-test-%%%%-%%%%");
    fs::path root = dir / "nested" / "root";
    LocalStorageManager store{root};
    const NodePath c1{"/endpoints/e1/c1"};
    const NodePath c2{"/endpoints/e1/c2"};

    ~StoreFixture() override {
        // The error_code form keeps a failed delete from throwing out of the destructor.
        boost::system::error_code ec;
        fs::remove_all(dir, ec);
    }
};

TEST_F(StoreFixture, ValuesRoundTripThroughValuesJson) {
    EXPECT_TRUE(store.list_values({}, {}).empty());
    // Constructing a manager and listing its values must leave the disk untouched.
    EXPECT_FALSE(fs::exists(root));

    store.store_value(c1, "client_id", Variant("c1"));
    // Same path and name as the line before, so it overwrites. Four stores therefore leave three
    // values.
    store.store_value(c1, "client_id", Variant("c1-again"));
    store.store_value(c1, "other", Variant(7));
    store.store_value(c2, "client_id", Variant("c2"));

    EXPECT_EQ(store.load_value(c1, "client_id"), Variant("c1-again"));
    const auto all = store.list_values({}, {});
    ASSERT_EQ(all.size(), 3u);
    // An empty predicate matches everything, so only the name filters here. The two matches come
    // back with c1 before c2.
    const auto names = store.list_values({}, [](const std::string& n) { return n == "client_id"; });
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[1].path, c2);

    // The file is one JSON object keyed by path text; no temporary file stays behind.
    store.flush();
    const Variant doc = sdk::json::from_json_string(read_file(root / "values.json"));
    EXPECT_EQ(*doc.find("/endpoints/e1/c2")->find("client_id"), Variant("c2"));
    EXPECT_FALSE(fs::exists(root / "values.json~"));

    // A fresh manager on the same root sees the same values.
    LocalStorageManager again(root);
    EXPECT_EQ(again.load_value(c2, "client_id"), Variant("c2"));
}

TEST_F(StoreFixture, LoadValueNeedsExactlyOne) {
    store.store_value(c1, "client_id", Variant("c1"));
    // The path exists but the name does not, so the count is 0. The whole message is compared,
    // which fixes its wording and the quoting of the path.
    EXPECT_EQ(error_of([&] { store.load_value(c1, "absent"); }),
              "unexpected number of values found: path = \"/endpoints/e1/c1\", name = absent, "
              "expected = 1, actual = 0");
}

TEST_F(StoreFixture, RemoveValuesOfOnePath) {
    store.store_value(c1, "client_id", Variant("c1"));
    store.store_value(c1, "x", Variant(1));
    store.store_value(c2, "client_id", Variant("c2"));
    store.remove_values(ILocalStorageManager::equal_path_predicate(c1), {});
    const auto left = store.list_values({}, {});
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].path, c2);

    // Nothing to remove: the file is not rewritten.
    write_file(root / "values.json", "{\"/endpoints/e1/c2\":{\"client_id\":\"c2\"}}");
    store.remove_values(ILocalStorageManager::equal_path_predicate(c1), {});
    // Two empty predicates remove nothing here, although the same pair makes list_values return
    // everything.
    store.remove_values({}, {});
    EXPECT_EQ(read_file(root / "values.json"), "{\"/endpoints/e1/c2\":{\"client_id\":\"c2\"}}");

    // With one predicate given, the empty one matches every path, so the last value goes.
    store.remove_values({}, [](const std::string& n) { return n == "client_id"; });
    EXPECT_TRUE(store.list_values({}, {}).empty());
}

TEST_F(StoreFixture, WrongShapeOrBrokenJsonFailsEveryValueOperation) {
    // The first two are valid JSON with the wrong shape, at the top level and one level down. The
    // third breaks off in the middle, so parsing itself fails.
    const std::vector<std::pair<std::string, std::string>> documents = {
        {"[1,2]", "not a map"},
        {"{\"/a\": 5}", "not a map"},
        {"{\"/a\": ", ""},
    };
    for (const auto& [text, expected] : documents) {
        write_file(root / "values.json", text);
        // The removal uses a name predicate that accepts everything, because two empty predicates
        // would ask for nothing to be removed.
        const std::vector<std::function<void()>> operations = {
            [&] {
                // Storing only queues the value, so flush() belongs to the same operation: a
                // failure that shows up on writing is then still caught.
                store.store_value(NodePath("/a"), "n", Variant(1));
                store.flush();
            },
            [&] { store.list_values({}, {}); },
            [&] { store.load_value(NodePath("/a"), "n"); },
            [&] { store.remove_values({}, [](const std::string&) { return true; }); },
        };
        for (const auto& operation : operations) {
            const std::string what = error_of(operation);
            EXPECT_NE(what, "<no exception>") << text;
            EXPECT_NE(what.find(expected), std::string::npos) << text << ": " << what;
        }
        // The broken document is left for repair, never replaced.
        EXPECT_EQ(read_file(root / "values.json"), text);
    }
}

TEST_F(StoreFixture, ConcurrentWritersLoseNoUpdate) {
    // Four threads store ten distinct names each under one path, so a lost update would show as
    // fewer than 40 values. The listing after each store mixes reads in with the writes.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < 10; ++i) {
                store.store_value(c1, "v" + std::to_string(t) + "_" + std::to_string(i),
                                  Variant(i));
                store.list_values({}, {});
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(store.list_values({}, {}).size(), 40u);
}

// A burst of new values is written in a few whole-file writes, not one per value; every value is
// readable at once, on disk after a short while, and nothing queued is lost at destruction.
TEST_F(StoreFixture, BurstOfStoresIsCoalescedAndNothingIsLost) {
    // The 300 ms interval is the same figure that the limit on writes() divides by further down,
    // so change both together.
    auto slow = std::make_unique<LocalStorageManager>(root, std::chrono::milliseconds(300));
    constexpr int N = 500;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < N; ++i) {
        slow->store_value(NodePath("/endpoints/e1/c" + std::to_string(i)), "client_id",
                          Variant("c" + std::to_string(i)));
    }
    // Queued values must be listed even before they are written.
    EXPECT_EQ(slow->list_values({}, {}).size(), static_cast<std::size_t>(N));
    // Written by the writer thread without any further call.
    const auto on_disk = [&] {
        // A new manager for each count, so the answer comes from the file and not from the queue
        // of slow.
        LocalStorageManager reader(root);
        return reader.list_values({}, {}).size();
    };
    // The ten seconds run from before the first store. On a timeout the loop just ends, and the
    // check after it reports the count actually found.
    while (on_disk() != static_cast<std::size_t>(N) &&
           std::chrono::steady_clock::now() - started < std::chrono::seconds(10)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(on_disk(), static_cast<std::size_t>(N));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // Allows one write per full interval plus two. With 1000 ms elapsed, 1000 / 300 gives 3, so at
    // most 5 writes for 500 values.
    EXPECT_LE(slow->writes(), 2 + static_cast<std::uint64_t>(elapsed / std::chrono::milliseconds(300)));

    // A removal is on disk when it returns, together with what was queued before it.
    slow->store_value(c1, "client_id", Variant("late"));
    // Only c0 goes, leaving 499 values. The "late" store replaced a value of c1 and so does not
    // change the count.
    slow->remove_values([](const NodePath& p) { return p.name() == "c0"; }, {});
    {
        LocalStorageManager reader(root);
        EXPECT_EQ(reader.load_value(c1, "client_id"), Variant("late"));
        EXPECT_EQ(reader.list_values({}, {}).size(), static_cast<std::size_t>(N - 1));
    }
    // Queued at destruction: written by the destructor.
    slow->store_value(c2, "client_id", Variant("last"));
    slow.reset();
    EXPECT_EQ(LocalStorageManager(root).load_value(c2, "client_id"), Variant("last"));
}

// A long burst spans many writes, each of which builds on what the previous one wrote (the file
// is not read again while values keep coming): removals made while another thread keeps storing,
// overwrites and values stored during a write all end up on disk exactly as stored.
TEST_F(StoreFixture, LongBurstWithRemovalsEndsOnDiskAsStored) {
    // A 1 ms interval makes many writes overlap with the stores and removals.
    auto fast = std::make_unique<LocalStorageManager>(root, std::chrono::milliseconds(1));
    constexpr int GONE = 40;
    for (int k = 0; k < GONE; ++k) {
        fast->store_value(NodePath("/endpoints/e1/gone" + std::to_string(k)), "client_id",
                          Variant("g"));
    }
    fast->flush();
    std::atomic<bool> removed{false};
    // Filled only by the storing thread and read here only after join(), so it needs no lock. The
    // flag is read while both threads run and therefore is atomic.
    std::map<std::string, std::string> expected;
    std::thread storing([&] {
        // Keeps storing until the removals are done, and for at least 2000 rounds, so the clients
        // are overwritten several times. For example, i = 1999 stores id1999 under c199.
        for (int i = 0; !removed || i < 2000; ++i) {
            const std::string client = "/endpoints/e1/c" + std::to_string(i % 300);
            const std::string id = "id" + std::to_string(i);
            fast->store_value(NodePath(client), "client_id", Variant(id));
            expected[client] = id;
        }
    });
    for (int k = 0; k < GONE; ++k) {
        const std::string gone = "/endpoints/e1/gone" + std::to_string(k);
        // Compares the whole path, since gone1 is also the beginning of gone10.
        fast->remove_values([gone](const NodePath& p) { return p.to_string() == gone; }, {});
    }
    // Must be set before join(), or the storing loop would never end.
    removed = true;
    storing.join();
    fast->flush();
    std::map<std::string, std::string> on_disk;
    for (const auto& value : LocalStorageManager(root).list_values({}, {})) {
        on_disk[value.path.to_string()] = value.value.get_string();
    }
    // Comparing whole maps catches lost and stale values as well as removed paths that came back,
    // because no gone path is in expected.
    EXPECT_EQ(on_disk, expected);
    EXPECT_GT(fast->writes(), 2u);
}

TEST_F(StoreFixture, FolderNamesAreTheStringHashOfThePath) {
    // std::hash results differ between standard libraries, so the expected folder name is computed
    // and not written out.
    const std::string expected = std::to_string(std::hash<std::string>{}(c1.to_string()));
    EXPECT_EQ(store.get_storage_root(c1), root / expected);
    EXPECT_NE(store.get_storage_root(c1), store.get_storage_root(c2));
    EXPECT_EQ(store.get_cert_path(c1), (root / expected / "rootCA.pem").string());
    EXPECT_EQ(store.get_key_path(c1), (root / expected / "rootCA.key").string());
    EXPECT_EQ(store.get_private_cert_path(c1), (root / expected / "deviceCert.crt").string());
    EXPECT_EQ(store.get_private_key_path(c1), (root / expected / "deviceCert.key").string());
    // Asking for the paths must not create the folder.
    EXPECT_FALSE(store.has_storage(c1));
}

TEST_F(StoreFixture, StoreValidatesAndReplacesCertificateFiles) {
    const auto pem = make_certificate_pem();
    // The zero byte shows that the key is written by length and not as a C string.
    const std::vector<std::uint8_t> key = {'k', 'e', 'y', 0, 1};
    store.store(c1, pem, key);
    EXPECT_TRUE(store.has_storage(c1));
    EXPECT_NE(read_file(store.get_cert_path(c1)).find("-----BEGIN CERTIFICATE-----"),
              std::string::npos);
    // The explicit length is needed, because without it the string would end at the zero byte.
    EXPECT_EQ(read_file(store.get_key_path(c1)), std::string("key\0\1", 5));
    struct stat st {};
    ASSERT_EQ(::stat(store.get_key_path(c1).c_str(), &st), 0);
    // The mask keeps only the permission bits: the owner may read and write, nobody else has
    // access.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Not PEM: nothing changes, the earlier folder stays.
    const std::string what = error_of([&] {
        store.store(c1, std::vector<std::uint8_t>{'x', 'y'}, key);
    });
    // rfind with position 0 matches only at the start, so this tests the prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(what.rfind("invalid certificate (", 0), 0u) << what;
    EXPECT_TRUE(fs::exists(store.get_key_path(c1)));
    // An empty certificate is refused as well, and the failed call must not leave a folder behind.
    EXPECT_THROW(store.store(c2, {}, {}), std::runtime_error);
    EXPECT_FALSE(store.has_storage(c2));

    // Stored again without a key: the old key is gone.
    store.store(c1, pem, {});
    EXPECT_TRUE(fs::exists(store.get_cert_path(c1)));
    EXPECT_FALSE(fs::exists(store.get_key_path(c1)));

    store.remove(c1);
    EXPECT_FALSE(store.has_storage(c1));
    // Removing a path that has no folder is not an error.
    EXPECT_NO_THROW(store.remove(c1));
}

} // namespace
