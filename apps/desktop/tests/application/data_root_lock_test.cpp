// The data root's lock between processes: a second taker is refused while the owner lives, the lock goes with
// the owner's death, a program the owner started keeps no part of it, and a folder that cannot be opened is a
// file-system failure.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "application/data_root_lock.h"
#include "application/temp_folder.h"

extern char** environ;

namespace fs = std::filesystem;

namespace taliven {
namespace {

using testing::TempFolder;

// What lock_data_root answers in a process of its own: 0 taken, 1 in use, 2 any other failure.
int lock_in_child(const fs::path& root) {
  pid_t pid = ::fork();
  if (pid == 0) {
    auto lock = lock_data_root(root);
    ::_exit(lock ? 0 : std::string_view(lock.error().code) == kCodeDataFolderInUse ? 1 : 2);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DataRootLock, AnotherProcessIsRefusedWhileTheOwnerHoldsIt) {
  TempFolder root;
  EXPECT_EQ(lock_in_child(root.path()), 0);  // a child that ended let its lock go
  {
    auto held = lock_data_root(root.path());
    ASSERT_TRUE(held);
    EXPECT_EQ(lock_in_child(root.path()), 1);
    // A link to the folder reaches the same lock.
    TempFolder elsewhere;
    fs::create_directory_symlink(root.path(), elsewhere.path() / "link");
    EXPECT_EQ(lock_in_child(elsewhere.path() / "link"), 1);
    auto second = lock_data_root(root.path());  // another open in this process is another taker too
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), generic_error(kCodeDataFolderInUse));
  }
  EXPECT_EQ(lock_in_child(root.path()), 0);
}

TEST(DataRootLock, TheSystemReleasesItWhenTheOwnerIsKilled) {
  TempFolder root;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t owner = ::fork();
  if (owner == 0) {
    auto lock = lock_data_root(root.path());
    char taken = lock ? '1' : '0';
    (void)::write(ready[1], &taken, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char taken = 0;
  ASSERT_EQ(::read(ready[0], &taken, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(taken, '1');
  EXPECT_FALSE(lock_data_root(root.path()));
  ::kill(owner, SIGKILL);
  ::waitpid(owner, nullptr, 0);
  EXPECT_TRUE(lock_data_root(root.path()));
}

TEST(DataRootLock, AProgramTheOwnerStartsKeepsNoPartOfIt) {
  TempFolder root;
  pid_t sleeper = -1;
  {
    auto held = lock_data_root(root.path());
    ASSERT_TRUE(held);
    char arg0[] = "/bin/sleep", arg1[] = "600";
    char* argv[] = {arg0, arg1, nullptr};
    ASSERT_EQ(::posix_spawn(&sleeper, argv[0], nullptr, nullptr, argv, environ), 0);
  }
  // The owner let go; the program it started must not go on holding the folder.
  EXPECT_EQ(lock_in_child(root.path()), 0);
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
}

TEST(DataRootLock, AFolderThatCannotBeOpenedIsAFileSystemFailure) {
  TempFolder folder;
  testing::write_text(folder.path() / "file", "not a folder");
  for (const fs::path& root : {folder.path() / "missing", folder.path() / "file"}) {
    auto lock = lock_data_root(root);
    ASSERT_FALSE(lock) << root;
    EXPECT_EQ(lock.error(), filesystem_error()) << root;
  }
}

}  // namespace
}  // namespace taliven
