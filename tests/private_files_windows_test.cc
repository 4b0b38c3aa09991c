// Private files on Windows: the protected owner-only DACL on the directory and on every file
// written, the refusal of a file or directory that grants anyone else access, of a reparse
// point, and the temporary files of the atomic write.

#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>
#include <winioctl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <thread>
#include <vector>

#include "client/config/private_files.h"
#include "platform/fs.h"
#include "platform/win32.h"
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

// The owner of path as a SID string.
std::wstring OwnerText(const std::string& path) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(Wide(path).c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                            nullptr, nullptr, nullptr, &sd) != ERROR_SUCCESS) {
    return L"";
  }
  wchar_t* text = nullptr;
  std::wstring out;
  if (ConvertSidToStringSidW(owner, &text)) {
    out = text;
    LocalFree(text);
  }
  LocalFree(sd);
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

// Makes link a junction (a directory reparse point, which any user may make without the
// symbolic-link right) to the directory target: ERROR_SUCCESS or the failure's code.
DWORD MakeJunction(const std::string& target, const std::string& link) {
  std::wstring print = Wide(target);
  std::replace(print.begin(), print.end(), L'/', L'\\');
  const std::wstring substitute = L"\\??\\" + print;
  if (!CreateDirectoryW(Wide(link).c_str(), nullptr)) {
    return GetLastError();
  }
  // The mount-point form of REPARSE_DATA_BUFFER: both names, each ended by a null.
  const std::size_t names = (substitute.size() + 1 + print.size() + 1) * sizeof(wchar_t);
  std::vector<unsigned char> buffer(16 + names);
  auto put16 = [&](std::size_t at, std::size_t value) {
    const auto v = static_cast<WORD>(value);
    std::memcpy(buffer.data() + at, &v, sizeof v);
  };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buffer.data(), &tag, sizeof tag);
  put16(4, 8 + names);                                   // ReparseDataLength
  put16(8, 0);                                           // SubstituteNameOffset
  put16(10, substitute.size() * sizeof(wchar_t));        // SubstituteNameLength
  put16(12, (substitute.size() + 1) * sizeof(wchar_t));  // PrintNameOffset
  put16(14, print.size() * sizeof(wchar_t));             // PrintNameLength
  std::memcpy(buffer.data() + 16, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
  std::memcpy(buffer.data() + 16 + (substitute.size() + 1) * sizeof(wchar_t), print.c_str(),
              (print.size() + 1) * sizeof(wchar_t));
  HANDLE h = CreateFileW(Wide(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  DWORD code = ERROR_SUCCESS;
  DWORD returned = 0;
  if (h == INVALID_HANDLE_VALUE) {
    code = GetLastError();
  } else {
    if (!DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buffer.data(),
                         static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr)) {
      code = GetLastError();
    }
    CloseHandle(h);
  }
  if (code != ERROR_SUCCESS) {
    RemoveDirectoryW(Wide(link).c_str());
  }
  return code;
}
constexpr const char* kNoJunctionUnderWine =
    "Wine 8 makes no reparse point: FSCTL_SET_REPARSE_POINT is not supported there, and "
    "CreateSymbolicLinkW reports success without making a link";

std::vector<std::wstring> Sorted(std::vector<std::wstring> sids) {
  std::sort(sids.begin(), sids.end());
  return sids;
}

// The rule of a private object as a function of its security descriptor, one SDDL string per
// case. U stands for the user's SID.
TEST(PrivateDescriptorTest, OnlyTheUsersOwnAndSystemsGrantsOnAnObjectTheUserOwnsArePrivate) {
  struct Case {
    std::wstring Sddl;
    bool User, Others;
  };
  const std::wstring u = UserSidText();
  const std::wstring own = L"(A;;FA;;;" + u + L")(A;;FA;;;SY)";
  const Case cases[] = {
      // What OwnerOnlyAcl makes: private.
      {L"O:" + u + L"D:P" + own, true, false},
      {L"O:" + u + L"D:P(A;OICI;FA;;;" + u + L")(A;OICI;FA;;;SY)", true, false},
      // Another owner, or none, can rewrite the DACL at will: others.
      {L"O:BAD:P" + own, true, true},
      {L"O:SYD:P" + own, true, true},
      {L"O:S-1-5-21-1-2-3-4242D:P" + own, true, true},
      {L"D:P" + own, true, true},
      // Grants to anyone else, whatever the right.
      {L"O:" + u + L"D:P" + own + L"(A;;FR;;;WD)", true, true},
      {L"O:" + u + L"D:P" + own + L"(A;;0x1;;;BU)", true, true},
      {L"O:" + u + L"D:P" + own + L"(A;;FA;;;AU)", true, true},
      {L"O:" + u + L"D:P" + own + L"(A;;FA;;;BA)", true, true},
      {L"O:" + u + L"D:P" + own + L"(A;;FA;;;S-1-5-21-1-2-3-4242)", true, true},
      // An allow entry that grants nothing, or applies only to what is created inside, does not
      // open the object itself.
      {L"O:" + u + L"D:P" + own + L"(A;;0x0;;;WD)", true, false},
      {L"O:" + u + L"D:P" + own + L"(A;OICIIO;FA;;;WD)", true, false},
      // Inherited allow entries count as explicit ones do.
      {L"O:" + u + L"D:(A;ID;FA;;;" + u + L")(A;ID;FA;;;SY)", true, false},
      {L"O:" + u + L"D:" + own + L"(A;ID;FR;;;BU)", true, true},
      // Not protected: judged by what it grants now (the next check sees a later inheritance).
      {L"O:" + u + L"D:" + own, true, false},
      // Deny entries only take access away.
      {L"O:" + u + L"D:P(D;;FA;;;WD)" + own, true, false},
      {L"O:" + u + L"D:P(D;;FW;;;BU)" + own + L"(A;;FR;;;BU)", true, true},
      // An empty DACL lets in nobody, the user neither (a null one: below).
      {L"O:" + u + L"D:P", false, false},
      // Allow entries of other kinds (here an object entry) are not read: others.
      {L"O:" + u + L"D:P" + own + L"(OA;;FA;bf967aba-0de6-11d0-a285-00aa003049e2;;" + u + L")",
       true, true},
  };
  std::vector<unsigned char> user = UserSid();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Sddl.begin(), c.Sddl.end()));
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(c.Sddl.c_str(), SDDL_REVISION_1, &sd,
                                                              nullptr)) {
      // Wine's SDDL reader refuses some forms Windows reads (an access mask of 0x0, object
      // entries); on Windows every case must be read.
      ASSERT_TRUE(UnderWine()) << "the descriptor could not be read";
      std::cout << "skipped under Wine, whose SDDL reader refuses it\n";
      continue;
    }
    const win32::DaclGrants got = win32::GrantsOf(sd, user.data());
    LocalFree(sd);
    EXPECT_EQ(got.User, c.User);
    EXPECT_EQ(got.Others, c.Others);
  }
  // A null DACL (no DACL at all) lets everyone in: refused.
  SECURITY_DESCRIPTOR open{};
  ASSERT_TRUE(InitializeSecurityDescriptor(&open, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorOwner(&open, user.data(), FALSE));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&open, TRUE, nullptr, FALSE));
  const win32::DaclGrants everyone = win32::GrantsOf(&open, user.data());
  EXPECT_TRUE(everyone.User);
  EXPECT_TRUE(everyone.Others);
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
    EXPECT_EQ(OwnerText(path), UserSidText());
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

// A junction in the place of the settings directory is refused as a link to a directory is,
// and nothing is written through it.
TEST_F(PrivateFilesWindowsTest, AJunctionAsTheSettingsDirectoryIsRefusedLikeALink) {
  ASSERT_FALSE(Write(Dir(), "config.json", "{}\n"));
  const std::string junction = tmp_ / "junction";
  if (const DWORD code = MakeJunction(Dir(), junction)) {
    ASSERT_TRUE(UnderWine()) << "no junction could be made: " << win32::ErrorText(code);
    GTEST_SKIP() << kNoJunctionUnderWine;
  }
  EXPECT_TRUE(Is(Private(junction, true), ErrNotPrivate));
  const Error err = Write(junction, "config.json", "new");
  EXPECT_TRUE(Is(err, ErrDirNotDir)) << err.Message();
  auto kept = Read(Dir(), "config.json");
  ASSERT_TRUE(kept) << kept.error().Message();
  EXPECT_EQ(*kept, "{}\n");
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

TEST_F(PrivateFilesWindowsTest, AVerbatimPathWorksAsASettingsDirectory) {
  // "\\?\C:\...\cfg\sub": the system reads no "/" there, and its root is no directory to make.
  std::string dir = "\\\\?\\" + Dir() + "/sub";
  std::replace(dir.begin(), dir.end(), '/', '\\');
  ASSERT_FALSE(Write(dir, "config.json", "{}\n"));
  auto back = Read(dir, "config.json");
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, "{}\n");
  EXPECT_EQ(Sorted(ReadDacl(Dir() + "/sub/config.json").Granted),
            Sorted({UserSidText(), L"S-1-5-18"}));
}

// Another program (a scanner, a sync client) holds the target open without sharing deletion,
// which makes a replace fail while it lasts.
TEST_F(PrivateFilesWindowsTest, AReplaceWaitsBrieflyForAnotherProgramsOpenThenFailsCleanly) {
  ASSERT_FALSE(Write(Dir(), "config.json", "old"));
  const std::wstring target = Wide(Dir() + "/config.json");
  auto hold = [&](DWORD ms) {
    HANDLE h = CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    return std::thread([h, ms] {
      Sleep(ms);
      CloseHandle(h);
    });
  };
  auto temps = [&] {
    int n = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator(std::filesystem::path(Wide(Dir())))) {
      n += entry.path().filename().wstring().starts_with(L".corvane-") ? 1 : 0;
    }
    return n;
  };
  // A moment's open: the write goes through once it ends.
  std::thread brief = hold(300);
  EXPECT_FALSE(Write(Dir(), "config.json", "new"));
  brief.join();
  EXPECT_EQ(*Read(Dir(), "config.json"), "new");
  // An open that outlasts the wait: a clear failure, the old content kept, no temporary file.
  std::thread long_hold = hold(4000);
  const auto start = std::chrono::steady_clock::now();
  Error err = Write(Dir(), "config.json", "newer");
  const auto waited = std::chrono::steady_clock::now() - start;
  long_hold.join();
  if (!err && UnderWine()) {
    GTEST_SKIP() << "the failure after the wait: Wine lets a rename replace a file that another "
                    "handle holds open without sharing deletion";
  }
  ASSERT_TRUE(err);
  EXPECT_TRUE(fs::ErrnoOf(err) == EBUSY || fs::ErrnoOf(err) == EACCES) << err.Message();
  EXPECT_NE(err.Message().find("rename"), std::string::npos) << err.Message();
  EXPECT_GE(waited, std::chrono::milliseconds(1500));
  EXPECT_LT(waited, std::chrono::milliseconds(3900));
  EXPECT_EQ(*Read(Dir(), "config.json"), "new");
  EXPECT_EQ(temps(), 0);
}

}  // namespace
}  // namespace corvane::config
