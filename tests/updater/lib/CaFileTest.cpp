// The certificate authority file check: what passes, and the reason given for each way a file
// can fail to be one.
#include "CaFile.h"
#include "SampleCatalogue.h"
#include "ScopedTempDir.h"

#include <gtest/gtest.h>

namespace {

// "MAMCAQE=" is the DER SEQUENCE 30 03 02 01 01: shaped like a certificate for this check.
constexpr const char* kBlock =
    "-----BEGIN CERTIFICATE-----\nMAMC\nAQE=\n-----END CERTIFICATE-----\n";

TEST(CaFile, AcceptsPemCertificatesAndNamesWhatIsWrongOtherwise) {
    ScopedTempDir dir;
    struct Case {
        std::string name;
        std::string text;
        const char* problem; // null: accepted
    };
    const Case cases[] = {
        {"one.pem", kBlock, nullptr},
        {"bundle.pem", std::string("# lab CA\n") + kBlock + "comment\n" + kBlock, nullptr},
        {"empty.pem", "", "holds no PEM certificate"},
        {"key.pem", "-----BEGIN PRIVATE KEY-----\nMAMCAQE=\n-----END PRIVATE KEY-----\n",
         "holds no PEM certificate"},
        {"cut.pem", "-----BEGIN CERTIFICATE-----\nMAMCAQE=\n", "certificate 1 is not a whole"},
        {"mangled.pem",
         std::string(kBlock) + "-----BEGIN CERTIFICATE-----\nMA*C\n-----END "
                               "CERTIFICATE-----\n",
         "certificate 2 is not a whole"},
        {"notder.pem", "-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----\n",
         "certificate 1 is not a whole"},
        {"huge.pem", std::string(kBlock) + std::string(size_t{1} << 20, '\n'),
         "is larger than 1 MiB"},
    };
    for (const Case& c : cases) {
        const std::string path = dir.path() + "/" + c.name;
        testsupport::writeText(path, c.text);
        std::string problem;
        EXPECT_EQ(checkCaFile(path, problem), c.problem == nullptr) << c.name << ": " << problem;
        if (c.problem) {
            EXPECT_NE(problem.find(c.problem), std::string::npos) << c.name << ": " << problem;
        }
    }
    std::string problem;
    EXPECT_FALSE(checkCaFile(dir.path() + "/missing.pem", problem));
    EXPECT_EQ(problem, "cannot read " + dir.path() + "/missing.pem: No such file or directory");
    EXPECT_FALSE(checkCaFile(dir.path(), problem));
    EXPECT_EQ(problem, dir.path() + " is not a regular file");
}

} // namespace
