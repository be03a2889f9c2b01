// tak-keygen writes a key file the server reads, the matching public key in both forms, and
// never replaces an existing key unless told to. tak-keygen console-ca writes the console port's
// CA (once), its server and console certificates, keys readable by their owner only.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "comm-serd/protocol/TakKeyFile.h"
#include "support/TakTempDir.h"
#include "support/TakTestShell.h"

namespace {

using Shell = TakTestShell;

const std::string kTool = std::string(TAK_BIN_DIR) + "/tak-keygen";

std::string pointHexOf(const std::string& keyFile) {
    TakSm2Key key;
    EXPECT_EQ(TakKeyFile::read(keyFile, key), TakKeyFile::Status::Ok);
    TakSm2Key::Point point{};
    EXPECT_TRUE(key.publicPoint(point));
    return Shell::toHex(point.data(), point.size());
}

TEST(TakKeygen, WritesKeyAndPublicKeyAndKeepsAnExistingKey) {
    TakTempDir dir;
    const std::string keyDir = dir.file("config");
    std::string out;
    ASSERT_EQ(Shell::run(kTool + " --dir " + keyDir, out, true), 0) << out;
    EXPECT_NE(out.find("scert.dat"), std::string::npos) << out;

    const std::string point = pointHexOf(keyDir + "/scert.dat");
    EXPECT_EQ(Shell::readFile(keyDir + "/scert-pub.hex"), point + "\n");
    ASSERT_EQ(Shell::run("openssl pkey -pubin -in " + keyDir + "/scert-pub.pem -text -noout", out),
              0);
    const size_t from = out.find("pub:") + 4;
    EXPECT_EQ(Shell::toHex(Shell::fromHex(out.substr(from, out.find("ASN1 OID") - from))),
              "04" + point);

    const std::string before = Shell::readFile(keyDir + "/scert.dat");
    EXPECT_EQ(Shell::run(kTool + " --dir " + keyDir, out, true), 1) << out;
    EXPECT_EQ(Shell::readFile(keyDir + "/scert.dat"), before);

    ASSERT_EQ(Shell::run(kTool + " --dir " + keyDir + " --force", out, true), 0) << out;
    EXPECT_NE(pointHexOf(keyDir + "/scert.dat"), point);
    EXPECT_EQ(Shell::readFile(keyDir + "/scert-pub.hex"), pointHexOf(keyDir + "/scert.dat") + "\n");

    EXPECT_EQ(Shell::run(kTool, out, true), 2);  // no --dir
}

TEST(TakKeygen, ConsoleCaMakesTheCaOnceAndCertificatesForItsNames) {
    TakTempDir dir;
    const std::string tls = dir.file("tls");
    std::string out;
    ASSERT_EQ(Shell::run(kTool + " console-ca " + tls + " --host 10.1.2.3 --host console.example",
                         out, true),
              0)
        << out;
    for (const char* key : {"ca.key", "server.key", "console.key"}) {
        struct stat st {};
        ASSERT_EQ(::stat((tls + "/" + key).c_str(), &st), 0) << key;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << key;
    }
    const std::string openssl = "openssl x509 -noout -in " + tls;
    ASSERT_EQ(Shell::run("openssl verify -CAfile " + tls + "/ca.crt " + tls + "/server.crt " + tls +
                             "/console.crt",
                         out, true),
              0)
        << out;
    ASSERT_EQ(Shell::run(openssl + "/server.crt -ext subjectAltName,extendedKeyUsage", out), 0);
    EXPECT_NE(out.find("IP Address:10.1.2.3, DNS:console.example"), std::string::npos) << out;
    EXPECT_NE(out.find("TLS Web Server Authentication"), std::string::npos) << out;
    // The node of a cluster shows it to the others as its client certificate.
    EXPECT_NE(out.find("TLS Web Client Authentication"), std::string::npos) << out;
    ASSERT_EQ(Shell::run(openssl + "/console.crt -ext extendedKeyUsage", out), 0);
    EXPECT_NE(out.find("TLS Web Client Authentication"), std::string::npos) << out;
    // Lifetimes: the CA ten years, the others two.
    auto const validFor = [&](const std::string& file, int days) {
        return Shell::run(openssl + "/" + file + " -checkend " + std::to_string(days * 86400),
                          out) == 0;
    };
    EXPECT_TRUE(validFor("ca.crt", 3600));
    EXPECT_FALSE(validFor("ca.crt", 3700));
    for (const char* file : {"server.crt", "console.crt"}) {
        EXPECT_TRUE(validFor(file, 700)) << file;
        EXPECT_FALSE(validFor(file, 740)) << file;
    }

    // Again: the CA is kept, the others made anew and signed by it.
    const std::string ca = Shell::readFile(tls + "/ca.crt");
    const std::string server = Shell::readFile(tls + "/server.crt");
    ASSERT_EQ(Shell::run(kTool + " console-ca " + tls, out, true), 0) << out;
    EXPECT_EQ(Shell::readFile(tls + "/ca.crt"), ca);
    EXPECT_NE(Shell::readFile(tls + "/server.crt"), server);
    EXPECT_EQ(
        Shell::run("openssl verify -CAfile " + tls + "/ca.crt " + tls + "/server.crt", out, true),
        0)
        << out;
    // Without --host: the loopback names.
    ASSERT_EQ(Shell::run(openssl + "/server.crt -ext subjectAltName", out), 0);
    EXPECT_NE(out.find("IP Address:127.0.0.1, DNS:localhost"), std::string::npos) << out;

    EXPECT_EQ(Shell::run(kTool + " console-ca", out, true), 2);  // no directory
}

}  // namespace
