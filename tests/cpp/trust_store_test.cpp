// Which trust store a client made now takes from the environment, and what is wrong
// with one that cannot serve.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "rt/base/trust_store.h"

using rt::base::trust_store;

namespace {

const char* const kVariables[] = {"SSL_CERT_FILE", "SSL_CERT_DIR", "OWN_ROOTS"};

// Sets the variables for one test and puts back what the process had.
class TrustStoreEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVariables) {
      const char* v = getenv(name);
      saved_.emplace_back(v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(name);
    }
  }
  void TearDown() override {
    for (size_t i = 0; i < saved_.size(); ++i)
      saved_[i] ? setenv(kVariables[i], saved_[i]->c_str(), 1) : unsetenv(kVariables[i]);
  }
  std::vector<std::optional<std::string>> saved_;
};

}  // namespace

TEST_F(TrustStoreEnvironment, NothingSetIsTheSystemStore) {
  setenv("SSL_CERT_FILE", "", 1);  // set but empty counts as unset
  EXPECT_TRUE(trust_store().system());
}

TEST_F(TrustStoreEnvironment, FileWinsOverFolderAndEachReplacesTheOther) {
  setenv("SSL_CERT_FILE", "/etc/passwd", 1);
  setenv("SSL_CERT_DIR", "/etc", 1);
  auto t = trust_store();
  EXPECT_EQ(t.file, "/etc/passwd");
  EXPECT_EQ(t.dir, "");
  EXPECT_EQ(t.variable, "SSL_CERT_FILE");
  EXPECT_EQ(t.problem, "");
  unsetenv("SSL_CERT_FILE");
  t = trust_store();
  EXPECT_EQ(t.file, "");
  EXPECT_EQ(t.dir, "/etc");
  EXPECT_EQ(t.variable, "SSL_CERT_DIR");
}

TEST_F(TrustStoreEnvironment, AClientsOwnFileThenATransportsOwnVariableComeFirst) {
  setenv("SSL_CERT_FILE", "/etc/passwd", 1);
  setenv("OWN_ROOTS", "/etc/group", 1);
  EXPECT_EQ(trust_store("", "OWN_ROOTS").file, "/etc/group");
  EXPECT_EQ(trust_store("", "OWN_ROOTS").variable, "OWN_ROOTS");
  auto own = trust_store("/etc/passwd", "OWN_ROOTS");
  EXPECT_EQ(own.file, "/etc/passwd");
  EXPECT_EQ(own.variable, "");
  EXPECT_EQ(trust_store().file, "/etc/passwd");
  EXPECT_EQ(trust_store().variable, "SSL_CERT_FILE");
}

TEST_F(TrustStoreEnvironment, WhatCannotServeIsNamedWithItsVariable) {
  struct Case {
    const char *variable, *path, *problem;
  } cases[] = {
      {"SSL_CERT_FILE", "/nonexistent/ca.pem",
       "SSL_CERT_FILE names /nonexistent/ca.pem, which cannot be read: No such file or directory"},
      {"SSL_CERT_FILE", "/etc", "SSL_CERT_FILE names /etc, which is a folder, not a file"},
      {"SSL_CERT_DIR", "/nonexistent", "SSL_CERT_DIR names /nonexistent, which cannot be read: No such file or directory"},
      {"SSL_CERT_DIR", "/etc/passwd", "SSL_CERT_DIR names /etc/passwd, which is not a folder"},
  };
  for (const Case& c : cases) {
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
    setenv(c.variable, c.path, 1);
    EXPECT_EQ(trust_store().problem, c.problem) << c.variable << "=" << c.path;
  }
  EXPECT_EQ(trust_store("/nonexistent/own.pem").problem,
            "The file of trusted certificates /nonexistent/own.pem cannot be read: No such file or directory");
}
