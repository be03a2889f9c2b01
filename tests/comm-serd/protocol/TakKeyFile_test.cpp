// The server key file: what our writer makes is what the openssl command line decrypts by
// hand, the hand-made GmSSL-layout fixtures are read, and every kind of bad file is told apart
// from a missing one.

#include "comm-serd/protocol/TakKeyFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/TakTempDir.h"
#include "support/TakTestShell.h"

namespace {

using Shell = TakTestShell;
using Status = TakKeyFile::Status;

const std::string kFixtures = std::string(TAK_SOURCE_DIR) + "/tests/fixtures/keyfile/";

std::string pointHex(const TakSm2Key& key) {
    TakSm2Key::Point point{};
    EXPECT_TRUE(key.publicPoint(point));
    return Shell::toHex(point.data(), point.size());
}

// The value of "name:" in openssl asn1parse output lines such as
// "   34:d=5  hl=2 l=  16 prim: OCTET STRING      [HEX DUMP]:8B01..."
std::string fieldAfter(const std::string& text, const std::string& marker, size_t nth = 0) {
    size_t pos = 0;
    for (size_t i = 0; i <= nth; ++i) {
        pos = text.find(marker, pos);
        if (pos == std::string::npos) return {};
        pos += marker.size();
    }
    const size_t colon = text.find(':', pos);
    return text.substr(colon + 1, text.find('\n', colon) - colon - 1);
}

TEST(TakKeyFile, WrittenFileIsReadBack) {
    TakTempDir dir;
    const TakSm2Key key = TakSm2Key::generate();
    ASSERT_TRUE(TakKeyFile::write(dir.file("scert.dat"), key));
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("scert.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    TakSm2Key back;
    ASSERT_EQ(TakKeyFile::read(dir.file("scert.dat"), back), Status::Ok);
    EXPECT_EQ(pointHex(back), pointHex(key));
    // The key read back signs.
    TakSm2Key::Point point{};
    ASSERT_TRUE(key.publicPoint(point));
    const unsigned char digest[32] = {1, 2, 3};
    TakSm2Key::Signature sig{};
    ASSERT_TRUE(back.signDigest(digest, sig));
    EXPECT_TRUE(TakSm2Key::verifyDigest(point.data(), digest, sig.data()));
}

// Our file, taken apart and decrypted with the command line alone.
TEST(TakKeyFile, WrittenFileHasGmsslLayout) {
    TakTempDir dir;
    const TakSm2Key key = TakSm2Key::generate();
    const std::string path = dir.file("scert.dat");
    ASSERT_TRUE(TakKeyFile::write(path, key));
    const std::string pem = Shell::readFile(path);
    EXPECT_EQ(pem.rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----\n", 0), 0u);

    std::string out;
    ASSERT_EQ(Shell::run("openssl asn1parse -in " + path, out), 0);
    EXPECT_NE(out.find(":PBES2"), std::string::npos) << out;
    EXPECT_NE(out.find(":PBKDF2"), std::string::npos) << out;
    EXPECT_NE(out.find(":1.2.156.10197.1.401.2"), std::string::npos) << out;  // hmac-sm3
    EXPECT_NE(out.find(":sm4-cbc"), std::string::npos) << out;
    EXPECT_EQ(fieldAfter(out, "INTEGER "), "010000");  // 65536 iterations
    const std::string salt = fieldAfter(out, "[HEX DUMP]", 0);
    const std::string iv = fieldAfter(out, "[HEX DUMP]", 1);
    const std::string cipher = fieldAfter(out, "[HEX DUMP]", 2);
    EXPECT_EQ(salt.size(), 32u);
    EXPECT_EQ(iv.size(), 32u);

    ASSERT_EQ(Shell::run("openssl kdf -keylen 16 -kdfopt digest:SM3 "
                         "-kdfopt hexpass:d79ec44b7138a9f2861be5b35a6d32 -kdfopt hexsalt:" +
                             salt + " -kdfopt iter:65536 PBKDF2",
                         out),
              0);
    const std::string kek = Shell::toHex(Shell::fromHex(out));
    Shell::writeFile(dir.file("cipher"), Shell::fromHex(cipher));
    ASSERT_EQ(Shell::run("openssl enc -d -sm4-cbc -K " + kek + " -iv " + iv + " -in " +
                             dir.file("cipher") + " -out " + dir.file("pki.der"),
                         out, true),
              0)
        << out;
    ASSERT_EQ(
        Shell::run("openssl pkey -inform DER -in " + dir.file("pki.der") + " -text -noout", out),
        0);
    const std::string pub =
        out.substr(out.find("pub:") + 4, out.find("ASN1 OID") - out.find("pub:") - 4);
    EXPECT_EQ(Shell::toHex(Shell::fromHex(pub)), "04" + pointHex(key));
}

// Files made by hand with the openssl command line in GmSSL's layout (see the script beside
// them): with and without the optional keyLength and PRF fields.
TEST(TakKeyFile, ReadsHandMadeGmsslFiles) {
    const std::string expected =
        Shell::toHex(Shell::fromHex(Shell::readFile(kFixtures + "gmssl-scert.pub.hex")));
    ASSERT_EQ(expected.size(), 128u);
    for (const char* name : {"gmssl-scert.dat", "gmssl-scert-keylen.dat"}) {
        SCOPED_TRACE(name);
        TakSm2Key key;
        ASSERT_EQ(TakKeyFile::read(kFixtures + name, key), Status::Ok);
        EXPECT_EQ(pointHex(key), expected);
    }
}

TEST(TakKeyFile, BadFilesAreToldApartFromMissingOnes) {
    TakTempDir dir;
    const std::string good = Shell::readFile(kFixtures + "gmssl-scert.dat");
    // Flip one base64 character of the encrypted part (well inside the last full line).
    std::string damagedCipher = good;
    const size_t lastLine = damagedCipher.rfind('\n', damagedCipher.rfind("-----END") - 2);
    damagedCipher[lastLine + 10] = damagedCipher[lastLine + 10] == 'A' ? 'B' : 'A';
    std::string otherName = good;
    otherName.replace(otherName.find("ENCRYPTED PRIVATE KEY"), 21, "PRIVATE KEY");
    otherName.replace(otherName.find("ENCRYPTED PRIVATE KEY"), 21, "PRIVATE KEY");

    const struct {
        const char* name;
        std::string content;
        Status status;
    } table[] = {
        {"empty file", "", Status::Malformed},
        {"not PEM", "garbage\n", Status::Malformed},
        {"cut short", good.substr(0, good.size() / 2), Status::Malformed},
        {"other PEM type", otherName, Status::Malformed},
        {"damaged ciphertext", damagedCipher, Status::Undecryptable},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        Shell::writeFile(dir.file("scert.dat"), row.content);
        TakSm2Key key = TakSm2Key::generate();
        EXPECT_EQ(TakKeyFile::read(dir.file("scert.dat"), key), row.status);
        EXPECT_TRUE(key.empty());
    }

    TakSm2Key key;
    EXPECT_EQ(TakKeyFile::read(kFixtures + "gmssl-scert.dat", key, "wrong pass phrase"),
              Status::Undecryptable);
    EXPECT_EQ(TakKeyFile::read(dir.file("absent.dat"), key), Status::NoFile);
    EXPECT_EQ(TakKeyFile::read(dir.file("absent/scert.dat"), key), Status::NoFile);
    EXPECT_EQ(TakKeyFile::read(dir.path(), key), Status::CannotRead);  // a directory
}

// A file whose iteration count says 8 388 607 is refused at once instead of stalling the
// reader for seconds.
TEST(TakKeyFile, AbsurdIterationCountIsRefused) {
    TakTempDir dir;
    std::string out;
    ASSERT_EQ(Shell::run("openssl asn1parse -in " + kFixtures + "gmssl-scert.dat -out " +
                             dir.file("der") + " -noout",
                         out),
              0);
    std::string der = Shell::readFile(dir.file("der"));
    // INTEGER 65536 (02 03 01 00 00) becomes 0x7fffff with the same length: 02 03 7f ff ff.
    const size_t at = der.find(std::string("\x02\x03\x01\x00\x00", 5));
    ASSERT_NE(at, std::string::npos);
    der.replace(at + 2, 3, "\x7f\xff\xff");
    Shell::writeFile(dir.file("der"), der);
    ASSERT_EQ(Shell::run("openssl base64 -in " + dir.file("der"), out), 0);
    const std::string pem =
        "-----BEGIN ENCRYPTED PRIVATE KEY-----\n" + out + "-----END ENCRYPTED PRIVATE KEY-----\n";
    TakSm2Key key;
    EXPECT_EQ(TakKeyFile::decode(pem, key), Status::Malformed);
}

}  // namespace
