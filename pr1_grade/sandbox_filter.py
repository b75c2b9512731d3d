"""The system calls that no sandboxed process may make: a seccomp filter
that bubblewrap loads (--seccomp) just before a sandbox's command starts,
and that every process of the sandbox inherits and cannot take off.

It refuses, with EPERM:
- the kernel's key management (add_key, request_key, keyctl): a process
  inherits the session keyring of the process that started it, which here
  is the grader's (Kerberos and AFS keep their tickets there); refused,
  the sandbox can neither read, change nor clear it, nor leave a key in it
  for the next submission;
- a new user namespace (unshare, or clone with CLONE_NEWUSER): in one, a
  process without privileges may mount a file system of its own, such as a
  tmpfs of any size, outside the work area's bounds.
clone3 is refused with ENOSYS, since the filter cannot read its flags,
which lie in memory; the C library then falls back to clone.

The filter is made with libseccomp (Debian's libseccomp2, which apt itself
needs) through ctypes, for the machine's own architecture and for those
that its kernel also runs (i386 and x32 on x86_64), so that the same calls
made through another entry are refused too; libseccomp kills a process that
makes a call of any other architecture.
"""

import ctypes
import errno
import os
from typing import Optional

from .grader_error import GraderError

LIBRARY = "libseccomp.so.2"

ACT_ALLOW = 0x7FFF0000
ACT_ERRNO = 0x00050000
# The architectures that libseccomp names by their audit numbers.
ARCH_X86_64 = 0xC000003E
ARCH_X86 = 0x40000003
ARCH_X32 = 0x4000003E
# Architectures whose kernel also runs programs of these others.
COMPANIONS = {ARCH_X86_64: (ARCH_X86, ARCH_X32)}
CMP_MASKED_EQ = 7
CLONE_NEWUSER = 0x10000000

# (call, errno, whether only with CLONE_NEWUSER in its first argument)
REFUSED = (
    ("add_key", errno.EPERM, False),
    ("request_key", errno.EPERM, False),
    ("keyctl", errno.EPERM, False),
    ("unshare", errno.EPERM, True),
    ("clone", errno.EPERM, True),
    ("clone3", errno.ENOSYS, False),
)


class _Comparison(ctypes.Structure):
    """libseccomp's struct scmp_arg_cmp."""
    _fields_ = [("arg", ctypes.c_uint), ("op", ctypes.c_int),
                ("datum_a", ctypes.c_uint64), ("datum_b", ctypes.c_uint64)]


def _library() -> ctypes.CDLL:
    try:
        seccomp = ctypes.CDLL(LIBRARY, use_errno=True)
    except OSError:
        raise GraderError("libseccomp (%s) is not installed, without which no sandbox can "
                          "refuse the kernel's keyrings and new namespaces: refusing to run "
                          "learner code (install Debian's libseccomp2, or pass --no-sandbox)"
                          % LIBRARY) from None
    seccomp.seccomp_init.restype = ctypes.c_void_p
    seccomp.seccomp_init.argtypes = [ctypes.c_uint32]
    seccomp.seccomp_arch_native.restype = ctypes.c_uint32
    seccomp.seccomp_arch_native.argtypes = []
    seccomp.seccomp_arch_add.argtypes = [ctypes.c_void_p, ctypes.c_uint32]
    seccomp.seccomp_syscall_resolve_name.argtypes = [ctypes.c_char_p]
    seccomp.seccomp_rule_add_array.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_int,
                                               ctypes.c_uint, ctypes.POINTER(_Comparison)]
    seccomp.seccomp_export_bpf.argtypes = [ctypes.c_void_p, ctypes.c_int]
    seccomp.seccomp_release.argtypes = [ctypes.c_void_p]
    seccomp.seccomp_release.restype = None
    return seccomp


def _checked(result: int, what: str) -> None:
    # libseccomp answers -errno.
    if result < 0:
        raise GraderError("libseccomp cannot make the sandbox's filter (%s: %s): refusing to "
                          "run learner code (pass --no-sandbox to run it anyway)"
                          % (what, os.strerror(-result)))


def _made() -> bytes:
    seccomp = _library()
    context = seccomp.seccomp_init(ACT_ALLOW)
    if not context:
        _checked(-errno.ENOMEM, "seccomp_init")
    try:
        for arch in COMPANIONS.get(seccomp.seccomp_arch_native(), ()):
            added = seccomp.seccomp_arch_add(context, arch)
            if added != -errno.EEXIST:
                _checked(added, "seccomp_arch_add")
        for call, number, new_user_only in REFUSED:
            resolved = seccomp.seccomp_syscall_resolve_name(call.encode())
            if resolved < 0:
                # This architecture has no such call: there is nothing to refuse.
                continue
            comparisons = (_Comparison * 1)(_Comparison(0, CMP_MASKED_EQ, CLONE_NEWUSER,
                                                        CLONE_NEWUSER))
            _checked(seccomp.seccomp_rule_add_array(context, ACT_ERRNO | number, resolved,
                                                    1 if new_user_only else 0,
                                                    comparisons if new_user_only else None),
                     "seccomp_rule_add %s" % call)
        exported = os.memfd_create("pr1_grade-seccomp", os.MFD_CLOEXEC)
        try:
            _checked(seccomp.seccomp_export_bpf(context, exported), "seccomp_export_bpf")
            size = os.lseek(exported, 0, os.SEEK_END)
            return os.pread(exported, size, 0)
        finally:
            os.close(exported)
    finally:
        seccomp.seccomp_release(context)


_program: Optional[bytes] = None


def program() -> bytes:
    """The filter as bubblewrap reads it (a compiled classic BPF program),
    made once; GraderError, in one line, where it cannot be made."""
    global _program
    if _program is None:
        _program = _made()
    return _program
