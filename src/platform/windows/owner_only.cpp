#include "platform/windows/owner_only.h"

#include "platform/windows/error.h"

namespace platform::win {

common::Result<OwnerOnly> OwnerOnly::Make(For what) {
  OwnerOnly o;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return LastErr("read the current user");
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) {
    common::Error err = LastErr("read the current user");
    CloseHandle(token);
    return err;
  }
  o.user_ = std::make_unique<unsigned char[]>(size);
  BOOL got = GetTokenInformation(token, TokenUser, o.user_.get(), size, &size);
  DWORD code = GetLastError();
  CloseHandle(token);
  if (!got) return WindowsErr(code, "read the current user");
  PSID sid = reinterpret_cast<TOKEN_USER*>(o.user_.get())->User.Sid;

  const DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid);
  o.acl_ = std::make_unique<unsigned char[]>(aclSize);
  PACL acl = reinterpret_cast<PACL>(o.acl_.get());
  const DWORD inherit = what == For::Folder ? (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : 0;
  if (!InitializeAcl(acl, aclSize, ACL_REVISION) ||
      !AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, FILE_ALL_ACCESS, sid)) {
    return LastErr("build an owner-only access list");
  }
  o.descriptor_ = std::make_unique<SECURITY_DESCRIPTOR>();
  SECURITY_DESCRIPTOR* sd = o.descriptor_.get();
  // Protected: the entries the folder above hands down (Administrators,
  // SYSTEM, Users) are not added to this list.
  if (!InitializeSecurityDescriptor(sd, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(sd, TRUE, acl, FALSE) ||
      !SetSecurityDescriptorControl(sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return LastErr("build an owner-only access list");
  }
  o.attributes_.nLength = sizeof o.attributes_;
  o.attributes_.lpSecurityDescriptor = sd;
  o.attributes_.bInheritHandle = FALSE;
  return o;
}

common::Status MakeOwnerOnly(HANDLE h, OwnerOnly::For what, std::string_view context) {
  auto o = OwnerOnly::Make(what);
  if (!o) return common::Wrap(std::move(o).error(), context);
  // The descriptor goes to the object as it is, not through SetSecurityInfo,
  // which would also rewrite the inherited entries of everything below a
  // folder; Wine 8 applies only this call to a file's mode bits, too.
  if (!SetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                               o->Attributes()->lpSecurityDescriptor)) {
    return LastErr(context);
  }
  return common::Ok();
}

common::Result<SECURITY_ATTRIBUTES*> AttributesForMode(unsigned mode, OwnerOnly::For what,
                                                       std::unique_ptr<OwnerOnly>& holder) {
  if (!IsOwnerOnlyMode(mode)) return static_cast<SECURITY_ATTRIBUTES*>(nullptr);
  auto o = OwnerOnly::Make(what);
  if (!o) return std::move(o).error();
  holder = std::make_unique<OwnerOnly>(std::move(*o));
  return holder->Attributes();
}

}  // namespace platform::win
