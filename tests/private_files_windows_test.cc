// Private files on Windows: the protected owner-only DACL on the directory and on every file
// written, the refusal of a file or directory that grants anyone else access, of a reparse
// point, and the temporary files of the atomic write.

#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <algorithm>
#include <fstream>
#include <vector>

#include "client/config/private_files.h"
#include "platform/fs.h"
#include "windows_temp_dir.h"

namespace corvane::config {
namespace {

std::wstring Wide(const std::string& s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end())).wstring();
}

std::vector<unsigned char> UserSid() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  GetTokenInformation(token, TokenUser, buf.data(), size, &size);
  CloseHandle(token);
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buf.data());
  const unsigned char* sid = static_cast<const unsigned char*>(user->User.Sid);
  return {sid, sid + GetLengthSid(user->User.Sid)};
}

// The SIDs (as strings) that the DACL of path grants access to, and whether it is protected.
struct Dacl {
  std::vector<std::wstring> Granted;
  bool IsProtected = false;
};

Dacl ReadDacl(const std::string& path) {
  Dacl out;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  EXPECT_EQ(GetNamedSecurityInfoW(Wide(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, &dacl, nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  if (sd == nullptr) {
    return out;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  out.IsProtected = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    GetAce(dacl, i, &ace);
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) {
      continue;
    }
    wchar_t* text = nullptr;
    ConvertSidToStringSidW(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, &text);
    out.Granted.emplace_back(text);
    LocalFree(text);
  }
  LocalFree(sd);
  return out;
}

std::wstring UserSidText() {
  std::vector<unsigned char> sid = UserSid();
  wchar_t* text = nullptr;
  ConvertSidToStringSidW(sid.data(), &text);
  std::wstring out(text);
  LocalFree(text);
  return out;
}

// Adds read access for Everyone (S-1-1-0) to the DACL of path, as a careless tool might.
void GrantEveryoneRead(const std::string& path) {
  PACL old_dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(Wide(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, &old_dacl, nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  EXPLICIT_ACCESS_W grant{};
  grant.grfAccessPermissions = GENERIC_READ;
  grant.grfAccessMode = GRANT_ACCESS;
  grant.grfInheritance = NO_INHERITANCE;
  grant.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
  grant.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  wchar_t everyone[] = L"EVERYONE";
  grant.Trustee.ptstrName = everyone;
  PACL new_dacl = nullptr;
  ASSERT_EQ(SetEntriesInAclW(1, &grant, old_dacl, &new_dacl), static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_EQ(SetNamedSecurityInfoW(const_cast<wchar_t*>(Wide(path).c_str()), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION, nullptr, nullptr, new_dacl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  LocalFree(new_dacl);
  LocalFree(sd);
}

// Wine keeps no security descriptors on this machine's file system: it makes a DACL from the
// Unix mode bits (SYSTEM's entry first, never marked protected) and turns a DACL that is set
// back into mode bits. Who is granted access survives that; the DACL's exact form does not.
bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}
constexpr const char* kDaclFormUnderWine =
    "the DACL's form (protected, the user's entry first): Wine makes a DACL from the Unix mode "
    "bits, never protected and with SYSTEM's entry first";

std::vector<std::wstring> Sorted(std::vector<std::wstring> sids) {
  std::sort(sids.begin(), sids.end());
  return sids;
}

class PrivateFilesWindowsTest : public ::testing::Test {
 protected:
  std::string Dir() const { return tmp_ / "cfg"; }
  WindowsTempDir tmp_;
};

TEST_F(PrivateFilesWindowsTest, DirectoryAndEveryWrittenFileGrantOnlyTheUserAndSystem) {
  ASSERT_FALSE(Write(Dir(), "config.json", "{}\n"));
  ASSERT_FALSE(Write(Dir(), "proxy_token", std::string(64, 'a')));
  ASSERT_FALSE(Write(Dir(), "config.json", "{\"version\":1}\n"));  // a replace as well
  const std::vector<std::wstring> want = {UserSidText(), L"S-1-5-18"};
  for (const std::string& path : {Dir(), Dir() + "/config.json", Dir() + "/proxy_token"}) {
    SCOPED_TRACE(path);
    Dacl dacl = ReadDacl(path);
    EXPECT_EQ(Sorted(dacl.Granted), Sorted(want));
    if (!UnderWine()) {
      EXPECT_TRUE(dacl.IsProtected);
      EXPECT_EQ(dacl.Granted, want);
    }
  }
  auto back = Read(Dir(), "config.json");
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, "{\"version\":1}\n");
  if (UnderWine()) {
    GTEST_SKIP() << kDaclFormUnderWine;
  }
}

TEST_F(PrivateFilesWindowsTest, AccessForAnyoneElseIsRefusedWithThePermissionMessage) {
  ASSERT_FALSE(Write(Dir(), "config.json", "{}\n"));
  GrantEveryoneRead(Dir() + "/config.json");
  auto read = Read(Dir(), "config.json");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Message(),
            "private file permissions required: directory 0700, files 0600; no symlinks");
  // A write over the shared file is refused too, and leaves it as it was.
  EXPECT_TRUE(Is(Write(Dir(), "config.json", "new"), ErrNotPrivate));
  std::ifstream in(std::filesystem::path(Wide(Dir() + "/config.json")), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{}\n");
}

TEST_F(PrivateFilesWindowsTest, ASharedDirectoryIsTightenedOnWriteAndRefusedOnRead) {
  ASSERT_FALSE(Write(Dir(), "config.json", "{}\n"));
  GrantEveryoneRead(Dir());
  EXPECT_TRUE(Is(Read(Dir(), "config.json").error(), ErrNotPrivate));
  // As chmod 0700 does on Linux, a write first makes the directory private again.
  ASSERT_FALSE(Write(Dir(), "config.json", "{}\n"));
  EXPECT_TRUE(Read(Dir(), "config.json"));
}

TEST_F(PrivateFilesWindowsTest, AReparsePointIsRefusedLikeASymbolicLink) {
  ASSERT_FALSE(Write(Dir(), "real.json", "{}\n"));
  if (!corvane::testing::MakeSymlink(Dir() + "/real.json", Dir() + "/config.json")) {
    GTEST_SKIP() << corvane::testing::kNoSymlinks;
  }
  EXPECT_TRUE(Is(Private(Dir() + "/config.json", false), ErrNotPrivate));
  EXPECT_TRUE(Is(Read(Dir(), "config.json").error(), ErrNotPrivate));
  EXPECT_TRUE(Is(Write(Dir(), "config.json", "x"), ErrNotPrivate));
}

TEST_F(PrivateFilesWindowsTest, LeftoverTemporaryFilesGoButALiveWritersStays) {
  ASSERT_FALSE(EnsureDir(Dir()));
  const std::string dead = Dir() + "/.corvane-0123456789abcdef";
  const std::string live = Dir() + "/.corvane-fedcba9876543210";
  std::ofstream(std::filesystem::path(Wide(dead))) << "old secret";
  std::ofstream(std::filesystem::path(Wide(live))) << "being written";
  // A writer holds its temporary file open, sharing only deletion.
  HANDLE writer = CreateFileW(Wide(live).c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  ASSERT_FALSE(Write(Dir(), "config.json", "{}\n"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(Wide(dead))));
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(Wide(live))));
  CloseHandle(writer);
  // No temporary file of the write itself is left.
  int temps = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::path(Wide(Dir())))) {
    temps += entry.path().filename().wstring().starts_with(L".corvane-") ? 1 : 0;
  }
  EXPECT_EQ(temps, 1);  // the live writer's
}

TEST_F(PrivateFilesWindowsTest, AFailedWriteKeepsTheOldFileAndLeavesNoTemporaryFile) {
  ASSERT_FALSE(Write(Dir(), "config.json", "old"));
  for (int step = 0; step < 4; ++step) {
    SCOPED_TRACE(step);
    fs::WriteFaults faults;
    Error boom = Error::New("injected");
    (step == 0   ? faults.Write
     : step == 1 ? faults.Sync
     : step == 2 ? faults.Close
                 : faults.Rename) = boom;
    EXPECT_TRUE(Is(fs::WriteFileAtomic(Dir(), "config.json", "new", &faults), boom));
    EXPECT_EQ(*Read(Dir(), "config.json"), "old");
    int entries = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator(std::filesystem::path(Wide(Dir())))) {
      ++entries;
    }
    EXPECT_EQ(entries, 1);
  }
}

TEST_F(PrivateFilesWindowsTest, ExportCreatesAnOwnerOnlyFileAndNeverReplacesOne) {
  const std::string path = tmp_ / "chat.md";
  ASSERT_FALSE(Export(path, "# chat\n"));
  EXPECT_EQ(Sorted(ReadDacl(path).Granted), Sorted({UserSidText(), L"S-1-5-18"}));
  Error again = Export(path, "other");
  EXPECT_EQ(fs::ErrnoOf(again), EEXIST);
  std::ifstream in(std::filesystem::path(Wide(path)), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "# chat\n");
}

}  // namespace
}  // namespace corvane::config
