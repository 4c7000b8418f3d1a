// platform/directory/ldap_client.h - the Windows LDAP client calls
//
// The synchronous LDAP calls of the Windows client library, with its types, result
// codes (Windows' numbers) and options: open or init a connection by host and port,
// options (time and size limit, the host that answered, the last error), bind, search
// with scope, filter, attribute list and limits, walk entries, attributes and values,
// free results and values, unbind, error texts.
//
// How Windows' behaviour is kept:
//  - A host argument may name several hosts, separated by blanks, each with an
//    optional ":port"; they are tried in order. NULL or "" is a serverless connection,
//    which reaches the machine's default directory server. LDAP_OPT_HOST_NAME gives the
//    name of the host that answered, as the caller or the settings name it.
//  - ldap_open connects at once and gives NULL on failure (LdapGetLastError tells
//    why); ldap_init connects at the first bind or search.
//  - The current user's bind (LDAP_AUTH_NTLM, LDAP_AUTH_NEGOTIATE, no name and no
//    password) is a SASL EXTERNAL bind over an ldapi:// endpoint, or else a simple bind
//    with the machine's directory credentials (ldap_settings.h).
//  - ldap_search_s and its variants give the result code and, when the server answered,
//    a result the caller frees with ldap_msgfree even when the code is an error.
//  - Two behaviours of the original directory server that an OpenLDAP server lacks are
//    provided here over the whole answer: each entry's "distinguishedName" attribute
//    (its DN), and ranged retrieval: an attribute holding more values than the
//    machine's value range comes back as "<name>;range=0-<n-1>" with the first n
//    values, and a request for "<name>;range=<low>-<high|*>" gives the next slice under
//    "<name>;range=<low>-<end>", <end> being "*" for the slice holding the last value.
//  - Referrals are not chased (a referral answer gives LDAP_REFERRAL): the connection
//    never follows a server to a host the machine's settings do not name.
// Beneath: ldap_backend.h (OpenLDAP's libldap by default; tests install a fake).
// Failures: calls return LDAP_* codes; LdapGetLastError holds the last code of the
//   calling thread; a failed connect or bind writes one platform diagnostic.
// Security: credentials come only from the machine's 0600 settings file or the caller,
//   are sent only over ldapi://, a loopback address or TLS, and are never traced.
//   Values put into filters and DNs must be escaped by the caller (ldap_escape.h).
#pragma once

#include "platform/base/types.h"

namespace platform::directory {

class LdapSession;
class LdapMessageNode;
class LdapAttributeCursor;

// One binary value: length and bytes (not NUL-terminated in general).
struct berval {
  ULONG bv_len;
  char *bv_val;
};

struct LDAPControlA {
  char *ldctl_oid;
  berval ldctl_value;
  BOOLEAN ldctl_iscritical;
};

// A time limit given to a call: seconds and microseconds.
struct l_timeval {
  LONG tv_sec;
  LONG tv_usec;
};

} // namespace platform::directory

using platform::directory::berval;
using platform::directory::l_timeval;
using LDAP = platform::directory::LdapSession;
using PLDAP = LDAP *;
using LDAPMessage = platform::directory::LdapMessageNode;
using PLDAPMessage = LDAPMessage *;
using BerElement = platform::directory::LdapAttributeCursor;
using LDAP_BERVAL = berval;
using PLDAP_BERVAL = berval *;
using BERVAL = berval;
using PBERVAL = berval *;
using LDAPControlA = platform::directory::LDAPControlA;
using LDAPControl = LDAPControlA;
using PLDAPControlA = LDAPControlA *;
using PLDAPControl = LDAPControlA *;
using PLDAP_TIMEVAL = l_timeval *;

// --- ports, versions, scopes -------------------------------------------------------
#define LDAP_PORT 389
#define LDAP_SSL_PORT 636
#define LDAP_GC_PORT 3268
#define LDAP_SSL_GC_PORT 3269
#define LDAP_VERSION2 2
#define LDAP_VERSION3 3
#define LDAP_VERSION LDAP_VERSION2
#define LDAP_SCOPE_BASE 0x00
#define LDAP_SCOPE_ONELEVEL 0x01
#define LDAP_SCOPE_SUBTREE 0x02
#define LDAP_NO_LIMIT 0
#define LDAP_DEREF_NEVER 0
#define LDAP_DEREF_SEARCHING 1
#define LDAP_DEREF_FINDING 2
#define LDAP_DEREF_ALWAYS 3

// --- bind methods ------------------------------------------------------------------
#define LDAP_AUTH_SIMPLE 0x80
#define LDAP_AUTH_SASL 0x83
#define LDAP_AUTH_OTHERKIND 0x86
#define LDAP_AUTH_SICILY (LDAP_AUTH_OTHERKIND | 0x0200)
#define LDAP_AUTH_NEGOTIATE (LDAP_AUTH_OTHERKIND | 0x0400)
#define LDAP_AUTH_MSN (LDAP_AUTH_OTHERKIND | 0x0800)
#define LDAP_AUTH_NTLM (LDAP_AUTH_OTHERKIND | 0x1000)
#define LDAP_AUTH_DPA (LDAP_AUTH_OTHERKIND | 0x2000)
#define LDAP_AUTH_DIGEST (LDAP_AUTH_OTHERKIND | 0x4000)
#define LDAP_AUTH_SSPI LDAP_AUTH_NEGOTIATE

// --- options -----------------------------------------------------------------------
#define LDAP_OPT_DEREF 0x02
#define LDAP_OPT_SIZELIMIT 0x03
#define LDAP_OPT_TIMELIMIT 0x04
#define LDAP_OPT_REFERRALS 0x08
#define LDAP_OPT_PROTOCOL_VERSION 0x11
#define LDAP_OPT_VERSION LDAP_OPT_PROTOCOL_VERSION
#define LDAP_OPT_HOST_NAME 0x30
#define LDAP_OPT_ERROR_NUMBER 0x31
#define LDAP_OPT_ERROR_STRING 0x32
#define LDAP_OPT_ON (reinterpret_cast<void *>(1))
#define LDAP_OPT_OFF (reinterpret_cast<void *>(0))

// --- result codes (Windows' numbers) -----------------------------------------------
#define LDAP_SUCCESS 0x00
#define LDAP_OPERATIONS_ERROR 0x01
#define LDAP_PROTOCOL_ERROR 0x02
#define LDAP_TIMELIMIT_EXCEEDED 0x03
#define LDAP_SIZELIMIT_EXCEEDED 0x04
#define LDAP_COMPARE_FALSE 0x05
#define LDAP_COMPARE_TRUE 0x06
#define LDAP_AUTH_METHOD_NOT_SUPPORTED 0x07
#define LDAP_STRONG_AUTH_REQUIRED 0x08
#define LDAP_PARTIAL_RESULTS 0x09
#define LDAP_REFERRAL_V2 0x09
#define LDAP_REFERRAL 0x0a
#define LDAP_ADMIN_LIMIT_EXCEEDED 0x0b
#define LDAP_UNAVAILABLE_CRIT_EXTENSION 0x0c
#define LDAP_CONFIDENTIALITY_REQUIRED 0x0d
#define LDAP_SASL_BIND_IN_PROGRESS 0x0e
#define LDAP_NO_SUCH_ATTRIBUTE 0x10
#define LDAP_UNDEFINED_TYPE 0x11
#define LDAP_INAPPROPRIATE_MATCHING 0x12
#define LDAP_CONSTRAINT_VIOLATION 0x13
#define LDAP_ATTRIBUTE_OR_VALUE_EXISTS 0x14
#define LDAP_INVALID_SYNTAX 0x15
#define LDAP_NO_SUCH_OBJECT 0x20
#define LDAP_ALIAS_PROBLEM 0x21
#define LDAP_INVALID_DN_SYNTAX 0x22
#define LDAP_IS_LEAF 0x23
#define LDAP_ALIAS_DEREF_PROBLEM 0x24
#define LDAP_INAPPROPRIATE_AUTH 0x30
#define LDAP_INVALID_CREDENTIALS 0x31
#define LDAP_INSUFFICIENT_RIGHTS 0x32
#define LDAP_BUSY 0x33
#define LDAP_UNAVAILABLE 0x34
#define LDAP_UNWILLING_TO_PERFORM 0x35
#define LDAP_LOOP_DETECT 0x36
#define LDAP_SORT_CONTROL_MISSING 0x3C
#define LDAP_OFFSET_RANGE_ERROR 0x3D
#define LDAP_NAMING_VIOLATION 0x40
#define LDAP_OBJECT_CLASS_VIOLATION 0x41
#define LDAP_NOT_ALLOWED_ON_NONLEAF 0x42
#define LDAP_NOT_ALLOWED_ON_RDN 0x43
#define LDAP_ALREADY_EXISTS 0x44
#define LDAP_NO_OBJECT_CLASS_MODS 0x45
#define LDAP_RESULTS_TOO_LARGE 0x46
#define LDAP_AFFECTS_MULTIPLE_DSAS 0x47
#define LDAP_VIRTUAL_LIST_VIEW_ERROR 0x4c
#define LDAP_OTHER 0x50
#define LDAP_SERVER_DOWN 0x51
#define LDAP_LOCAL_ERROR 0x52
#define LDAP_ENCODING_ERROR 0x53
#define LDAP_DECODING_ERROR 0x54
#define LDAP_TIMEOUT 0x55
#define LDAP_AUTH_UNKNOWN 0x56
#define LDAP_FILTER_ERROR 0x57
#define LDAP_USER_CANCELLED 0x58
#define LDAP_PARAM_ERROR 0x59
#define LDAP_NO_MEMORY 0x5a
#define LDAP_CONNECT_ERROR 0x5b
#define LDAP_NOT_SUPPORTED 0x5c
#define LDAP_CONTROL_NOT_FOUND 0x5d
#define LDAP_NO_RESULTS_RETURNED 0x5e
#define LDAP_MORE_RESULTS_TO_RETURN 0x5f
#define LDAP_CLIENT_LOOP 0x60
#define LDAP_REFERRAL_LIMIT_EXCEEDED 0x61

// --- connections -------------------------------------------------------------------
// A connection to the first host of `HostName` that answers (port `PortNumber` unless
// the host says otherwise); NULL when none does.
LDAP *ldap_open(const char *HostName, ULONG PortNumber);
// A connection that is made at the first bind or search; NULL only for bad arguments.
LDAP *ldap_init(const char *HostName, ULONG PortNumber);
// Closes the connection and frees `ld`. LDAP_SUCCESS, or LDAP_PARAM_ERROR for NULL.
ULONG ldap_unbind(LDAP *ld);
ULONG ldap_unbind_s(LDAP *ld);

// Options. Integers are passed as int*; LDAP_OPT_REFERRALS takes LDAP_OPT_ON/OFF (or an
// ULONG*); LDAP_OPT_HOST_NAME and LDAP_OPT_ERROR_STRING give a char* that the
// connection owns. LDAP_PARAM_ERROR for an unknown option or a NULL value.
ULONG ldap_set_option(LDAP *ld, int option, const void *invalue);
ULONG ldap_get_option(LDAP *ld, int option, void *outvalue);

// --- binds -------------------------------------------------------------------------
// LDAP_AUTH_SIMPLE: a simple bind with `dn` and `cred` (a password); NULL or "" for
// both is an anonymous bind. LDAP_AUTH_NTLM, LDAP_AUTH_NEGOTIATE, LDAP_AUTH_SSPI with no
// name and no credentials: the current user's bind (see above); named credentials
// (a SEC_WINNT_AUTH_IDENTITY) are not supported: LDAP_AUTH_METHOD_NOT_SUPPORTED.
// Blocks up to the machine's operation timeout.
ULONG ldap_bind_s(LDAP *ld, const char *dn, const char *cred, ULONG method);
ULONG ldap_simple_bind_s(LDAP *ld, const char *dn, const char *passwd);

// --- searches ----------------------------------------------------------------------
// `attrs`: NULL-terminated list, or NULL for all attributes. `*res` receives the
// answer (or NULL when the request never reached a server). The server time limit is
// LDAP_OPT_TIMELIMIT (0: none); the call waits at most that plus a grace, or the
// machine's operation timeout when no limit is set.
ULONG ldap_search_s(LDAP *ld, const char *base, ULONG scope, const char *filter, char **attrs,
                    ULONG attrsonly, LDAPMessage **res);
ULONG ldap_search_st(LDAP *ld, const char *base, ULONG scope, const char *filter, char **attrs,
                     ULONG attrsonly, l_timeval *timeout, LDAPMessage **res);
// `timeout` (NULL: LDAP_OPT_TIMELIMIT) and `SizeLimit` (0: LDAP_OPT_SIZELIMIT) apply to
// this call. Server controls marked critical are refused with
// LDAP_UNAVAILABLE_CRIT_EXTENSION; others, and client controls, are ignored.
ULONG ldap_search_ext_s(LDAP *ld, const char *base, ULONG scope, const char *filter, char **attrs,
                        ULONG attrsonly, PLDAPControlA *ServerControls,
                        PLDAPControlA *ClientControls, l_timeval *timeout, ULONG SizeLimit,
                        LDAPMessage **res);

// --- changes -----------------------------------------------------------------------
#define LDAP_MOD_ADD 0x00
#define LDAP_MOD_DELETE 0x01
#define LDAP_MOD_REPLACE 0x02
#define LDAP_MOD_BVALUES 0x80

// One change of an entry: add, delete or replace the values of one attribute (string
// values, or binary ones with LDAP_MOD_BVALUES); NULL values with LDAP_MOD_DELETE
// remove the attribute.
struct LDAPModA {
  ULONG mod_op;
  char *mod_type;
  union {
    char **modv_strvals;
    berval **modv_bvals;
  } mod_vals;
};
using PLDAPModA = LDAPModA *;

// Applies the NULL-terminated `mods` to the entry `dn` in one request, all or none, as
// the connection's bound identity. The server's code comes back:
// LDAP_ATTRIBUTE_OR_VALUE_EXISTS for a value added twice, LDAP_NO_SUCH_ATTRIBUTE for a
// value deleted that is not there, LDAP_INSUFFICIENT_RIGHTS where its access rules say
// no, LDAP_NO_SUCH_OBJECT. Blocks up to the machine's operation timeout.
ULONG ldap_modify_s(LDAP *ld, const char *dn, LDAPModA *mods[]);

// --- results -----------------------------------------------------------------------
ULONG ldap_count_entries(LDAP *ld, LDAPMessage *res);
LDAPMessage *ldap_first_entry(LDAP *ld, LDAPMessage *res);
LDAPMessage *ldap_next_entry(LDAP *ld, LDAPMessage *entry);
// The entry's DN, freed with ldap_memfree.
char *ldap_get_dn(LDAP *ld, LDAPMessage *entry);
// Attribute names in the order of the answer, each freed with ldap_memfree; the
// cursor is freed with ber_free.
char *ldap_first_attribute(LDAP *ld, LDAPMessage *entry, BerElement **ptr);
char *ldap_next_attribute(LDAP *ld, LDAPMessage *entry, BerElement *ptr);
void ldap_memfree(char *block);
void ber_free(BerElement *ber, int freebuf);
// The values of the attribute named exactly `attr` (without regard to case, options
// included), NULL-terminated; NULL when there are none. Text values end at a NUL.
char **ldap_get_values(LDAP *ld, LDAPMessage *entry, const char *attr);
berval **ldap_get_values_len(LDAP *ld, LDAPMessage *entry, const char *attr);
ULONG ldap_count_values(char **vals);
ULONG ldap_count_values_len(berval **vals);
ULONG ldap_value_free(char **vals);
ULONG ldap_value_free_len(berval **vals);
// Frees a search answer (NULL is accepted). An entry of an answer is freed with it.
ULONG ldap_msgfree(LDAPMessage *res);

// --- errors ------------------------------------------------------------------------
// The last LDAP_* code of a call on this thread.
ULONG LdapGetLastError();
// A fixed English text for `err`; never NULL.
char *ldap_err2string(ULONG err);
