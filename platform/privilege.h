// The process's privileges: whether it is privileged, the switch that lets tests give a privileged process their
// stand-ins, and the step by which a copy elevated for the local engine becomes its user for good, keeping only
// the network-administration capability (given on to the children that configure the adapter and the firewall).
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace platform {

// Root (effective uid 0), set-user-id or set-group-id, or holding any capability in its permitted set.
bool IsPrivilegedProcess();

// The test switch: QUELMORA_TEST_STANDINS names a marker file only root can have made (the build writes it at
// configure time): its name and text are these, it is root's regular file with one name that nobody else may
// write, and every folder above it is root's and writable by nobody else. Only then does a privileged process
// take program stand-ins, and a root side that refuses folder overrides take them. "1", a copy in a user's folder
// or a link are no switch.
inline constexpr const char* kTestStandInsVariable = "QUELMORA_TEST_STANDINS";
inline constexpr const char* kTestStandInsMarkerName = "quelmora-test-standins";
inline constexpr const char* kTestStandInsMarkerText = "stand-ins and overrides for this build's tests\n";
bool TestStandInsEnabled();

// The value of a QUELMORA_* override (non-empty), or null: a privileged process counts it only under the test
// switch.
const char* OverrideVariable(const char* name);

// The user a root process started through pkexec acts for (PKEXEC_UID, a user other than root with an entry in
// the password database). False in any other process.
bool PkexecUser(uid_t& uid);
// A root process whose PKEXEC_UID names a caller other than root (whether or not PkexecUser can resolve it).
bool PkexecNamesACaller();

// The capability the adapter, its addresses and routes and the firewall rules need (CAP_NET_ADMIN).
inline constexpr int kCapNetAdmin = 12;

// The calling thread's capability sets, one bit per capability number.
struct CapabilitySets {
  uint64_t permitted = 0;
  uint64_t effective = 0;
  uint64_t inheritable = 0;
};
bool ReadCapabilities(CapabilitySets& sets);

// Whether a child that needs CAP_NET_ADMIN must be given it explicitly: this process holds it in its permitted
// set but is not root, so an ordinary exec would leave the child without it.
bool PassesNetAdminToChildren();

// Becomes the user for good (supplementary groups, gid, uid: real, effective and saved), keeping CAP_NET_ADMIN in
// the permitted and effective sets only (inheritable and ambient empty), and puts the user's session in the
// environment (HOME, USER, LOGNAME, SHELL from the password database; XDG_RUNTIME_DIR and its session bus when
// they are the user's). When the user may not open /dev/net/tun itself, a helper is forked first that keeps only
// the right to open that device and hands its descriptors to OpenTunDevice. Only for a root process, before any
// thread starts. False with the reason when a step fails; the caller must then end, as the process may be
// half-way.
bool DropToUserKeepingNetAdmin(uid_t uid, std::string& error);

// Opens /dev/net/tun (read-write, close-on-exec, non-blocking): itself, or through the helper of a process that
// became its user. -1 with errno set on failure.
int OpenTunDevice();

}  // namespace platform
