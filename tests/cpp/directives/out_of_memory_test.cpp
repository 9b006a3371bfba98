// Reads of included and secrets files failing with an OS error: out of
// memory (ENOMEM) is thrown as std::bad_alloc, whichever call reports it,
// while any other error stays the directive error it was. The calls are
// replaced for this binary by ones that can be made to fail.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include "directives/context.hpp"

namespace {
// The errno the call fails with; 0 lets it through.
std::atomic<int> g_read_error{0};
std::atomic<int> g_realpath_error{0};
std::atomic<int> g_fdopendir_error{0};
}  // namespace

extern "C" ssize_t read(int fd, void* buf, size_t n) {
  if (int e = g_read_error.load()) {
    errno = e;
    return -1;
  }
  return syscall(SYS_read, fd, buf, n);
}

extern "C" ssize_t __read_chk(int fd, void* buf, size_t n, size_t) { return read(fd, buf, n); }

extern "C" char* realpath(const char* path, char* resolved) {
  if (int e = g_realpath_error.load()) {
    errno = e;
    return nullptr;
  }
  using Fn = char* (*)(const char*, char*);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "realpath"));
  return real(path, resolved);
}

extern "C" DIR* fdopendir(int fd) {
  if (int e = g_fdopendir_error.load()) {
    errno = e;
    return nullptr;
  }
  using Fn = DIR* (*)(int);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fdopendir"));
  return real(fd);
}

namespace qf::directives {
namespace {

namespace fs = std::filesystem;

enum class Call { Read, Realpath, Fdopendir };

struct Case {
  Call call;
  const char* text;
  int other_error;               // an error other than ENOMEM, and
  DirectiveErrorKind kind;       // the directive error it stays
  const char* message_contains;  // and part of that error's message
};

std::atomic<int>& error_of(Call c) {
  switch (c) {
    case Call::Read:
      return g_read_error;
    case Call::Realpath:
      return g_realpath_error;
    case Call::Fdopendir:
      break;
  }
  return g_fdopendir_error;
}

class ReadFailure : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');
    dir = fs::temp_directory_path() / ("qf_oom_" + std::to_string(::getpid()) + "_" + name);
    fs::remove_all(dir);
    fs::create_directories(dir / "parts");
    std::ofstream(dir / "p.yaml") << "a: 1\n";
    std::ofstream(dir / "parts" / "q.yaml") << "b: 2\n";
    std::ofstream(dir / "secrets.yaml") << "pw: hunter2\n";
  }
  void TearDown() override { fs::remove_all(dir); }

  // Loads the case's text with the call failing with `err`.
  DirectiveLoad load_failing(int err) {
    DirectiveContext ctx = new_directive_context(dir.string(), true, true, false);
    struct Failing {
      std::atomic<int>& error;
      ~Failing() { error = 0; }
    } failing{error_of(GetParam().call)};
    failing.error = err;
    return load_with_directives(ctx, GetParam().text, std::nullopt);
  }

  fs::path dir;
};

TEST_P(ReadFailure, OutOfMemoryIsBadAllocAndOtherErrorsKeepTheirKind) {
  const Case& c = GetParam();
  DirectiveLoad passing = load_failing(0);
  ASSERT_TRUE(passing.ok()) << passing.error->message;

  EXPECT_THROW(load_failing(ENOMEM), std::bad_alloc);

  DirectiveLoad other = load_failing(c.other_error);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error->kind, c.kind);
  EXPECT_NE(other.error->message.find(c.message_contains), std::string::npos) << other.error->message;
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  constexpr const char* kNames[] = {"read", "realpath", "fdopendir"};
  return kNames[static_cast<int>(info.param.call)] + std::string(info.index == 3 ? "_secret" : "");
}

INSTANTIATE_TEST_SUITE_P(
    Calls, ReadFailure,
    ::testing::Values(Case{Call::Read, "k: !include p.yaml\n", EIO, DirectiveErrorKind::IncludeNotFound,
                           "cannot read included file 'p.yaml': Input/output error (os error 5)"},
                      Case{Call::Realpath, "k: !include p.yaml\n", EACCES, DirectiveErrorKind::IncludeNotFound,
                           "cannot read included file 'p.yaml': Permission denied (os error 13)"},
                      Case{Call::Fdopendir, "k: !include_dir_list parts\n", EIO,
                           DirectiveErrorKind::IncludeNotFound, "cannot read directory: Input/output error"},
                      // an unreadable secrets file is skipped as an absent one
                      Case{Call::Read, "k: !secret pw\n", EIO, DirectiveErrorKind::SecretNotFound, "'pw'"}),
    case_name);

}  // namespace
}  // namespace qf::directives
