/* Simulated engine: suspicious-object lists and file hashes.
 *
 * Suspicious objects are kept per object type in two sets keyed by the object data: the
 * list in force, which kyi_get_udso counts, and the list being handed over. Entry
 * records add to the list being handed over (a later entry with the same data replaces
 * the earlier one); the end-of-list record puts it in force; the clear record empties
 * both. The file-hash store holds the last list taken; the clear record (version 1 and
 * 28 zero bytes) empties it.
 *
 * Controls:
 *   udso_state        {ipv4=, ipv6=, domain=}, each {count=, pending=, objects={...}}:
 *                     the list in force, objects sorted by data, each {data=, flags=,
 *                     action=, ruleId=, expiredUtcTime=, riskLevel=}
 *   file_hash_state   {set=0|1, list=bytes, loads=, clears=} */
#include <string.h>

#include <map>
#include <string>

#include "kyi_records/udso.h"
#include "sim.h"

using namespace sim;

namespace {

const int EINVAL_STATUS = -22;

struct Object {
    uint32_t flags, action, rule_id, expired_utc_time, risk_level;
};

struct TypeLists {
    std::map<std::string, Object> in_force;
    std::map<std::string, Object> pending;
};

TypeLists g_lists[3];   /* by object type code - 1 */

bool g_hash_set;
std::string g_hash_list;
int64_t g_hash_loads, g_hash_clears;

void reset_udso() {
    for (TypeLists &l : g_lists) {
        l.in_force.clear();
        l.pending.clear();
    }
    g_hash_set = false;
    g_hash_list.clear();
    g_hash_loads = g_hash_clears = 0;
}

OnReset on_reset(reset_udso);

Value list_state(const TypeLists &l) {
    Value v = Value::new_map();
    v.set("count", (int64_t)l.in_force.size()).set("pending", (int64_t)l.pending.size());
    Value objects = Value::new_list();
    for (const auto &kv : l.in_force) {
        Value o = Value::new_map();
        o.set("data", Value::bytes(kv.first)).set("flags", kv.second.flags);
        o.set("action", kv.second.action).set("ruleId", kv.second.rule_id);
        o.set("expiredUtcTime", kv.second.expired_utc_time).set("riskLevel", kv.second.risk_level);
        objects.push(std::move(o));
    }
    v.set("objects", std::move(objects));
    return v;
}

Value control_udso_state(const Value &) {
    Value v = Value::new_map();
    v.set("ipv4", list_state(g_lists[0]));
    v.set("ipv6", list_state(g_lists[1]));
    v.set("domain", list_state(g_lists[2]));
    return v;
}

Value control_file_hash_state(const Value &) {
    Value v = Value::new_map();
    v.set("set", g_hash_set ? 1 : 0).set("list", Value::bytes(g_hash_list));
    v.set("loads", g_hash_loads).set("clears", g_hash_clears);
    return v;
}

Control c_udso_state("udso_state", control_udso_state);
Control c_file_hash_state("file_hash_state", control_file_hash_state);

bool all_zero(const void *p, size_t n) {
    const unsigned char *b = (const unsigned char *)p;
    for (size_t i = 0; i < n; i++)
        if (b[i] != 0) return false;
    return true;
}

/* The default engine's handling of one suspicious-object record. */
int take_udso(kyi_handle_t *h, const void *record, uint32_t length) {
    kyi_udso_record hdr;
    if (record == nullptr || length < sizeof hdr) return fail(h, "suspicious-object record too short", EINVAL_STATUS);
    memcpy(&hdr, record, sizeof hdr);
    if (hdr.one != 1 || hdr.type < KYI_UDSO_IPV4 || hdr.type > KYI_UDSO_DOMAIN)
        return fail(h, "suspicious-object record malformed", EINVAL_STATUS);
    TypeLists &l = g_lists[hdr.type - 1];
    const char *body = (const char *)record + sizeof hdr;
    switch (hdr.flags) {
    case KYI_UDSO_END:
    case KYI_UDSO_CLEAR:
        if (length != sizeof hdr || !all_zero(&hdr.action, sizeof hdr - offsetof(kyi_udso_record, action)))
            return fail(h, "suspicious-object control record malformed", EINVAL_STATUS);
        if (hdr.flags == KYI_UDSO_CLEAR) l.in_force.clear();
        else l.in_force.swap(l.pending);
        l.pending.clear();
        return 0;
    case KYI_UDSO_ENTRY:
    case KYI_UDSO_ENTRY | KYI_UDSO_SUB_UDSO:
    case KYI_UDSO_ENTRY | KYI_UDSO_SUB_VASO:
        if (hdr.length == 0 || hdr.reserved != 0 || (uint64_t)length != sizeof hdr + (uint64_t)hdr.length + 1 ||
            body[hdr.length] != '\0')
            return fail(h, "suspicious-object entry record malformed", EINVAL_STATUS);
        l.pending[std::string(body, hdr.length)] =
            Object{hdr.flags, hdr.action, hdr.rule_id, hdr.expired_utc_time, hdr.risk_level};
        return 0;
    default:
        return fail(h, "suspicious-object record flags unknown", EINVAL_STATUS);
    }
}

int take_file_hash(kyi_handle_t *h, const void *data, uint32_t length) {
    if (data == nullptr || length < sizeof(uint32_t))
        return fail(h, "file-hash list too short", EINVAL_STATUS);
    uint32_t version;
    memcpy(&version, data, sizeof version);
    if (version != KYI_FILE_HASH_VERSION) return fail(h, "file-hash list version unknown", EINVAL_STATUS);
    if (length == sizeof(kyi_file_hash_clear) &&
        all_zero((const char *)data + sizeof version, length - sizeof version)) {
        g_hash_set = false;
        g_hash_list.clear();
        g_hash_clears++;
        return 0;
    }
    g_hash_set = true;
    g_hash_list.assign((const char *)data, length);
    g_hash_loads++;
    return 0;
}

}  // namespace

extern "C" {

static AnswerKeys kyi_set_udso_keys("kyi_set_udso", "pass");
/* Journal: "length", "record" (the bytes handed over), and, for a record of at least the
 * header's size, "flags", "type" and, for an entry record, "data" (the object data as its
 * length field gives it, cut to the record).
 * Answer keys: "status", "error"; "pass" = 1 lets the default engine take the record
 * (its status is returned). The default engine refuses malformed records. */
int kyi_set_udso(kyi_handle_t *h, const void *record, uint32_t length) {
    SIM_REPLAY(kyi_set_udso, h, record, length);
    Value &j = journal("kyi_set_udso", h);
    j.set("length", length);
    if (record != nullptr) {
        j.set_bytes("record", record, length);
        kyi_udso_record hdr;
        if (length >= sizeof hdr) {
            memcpy(&hdr, record, sizeof hdr);
            j.set("flags", hdr.flags).set("type", hdr.type);
            if (hdr.flags & KYI_UDSO_ENTRY) {
                size_t room = length - sizeof hdr;
                j.set_bytes("data", (const char *)record + sizeof hdr, hdr.length < room ? hdr.length : room);
            }
        }
    }
    if (!enter(h)) return -1;
    if (const Value *a = answer("kyi_set_udso")) {
        if (a->integer_or("pass", 0) == 0) return answer_status(h, *a);
    }
    return take_udso(h, record, length);
}

static AnswerKeys kyi_get_udso_keys("kyi_get_udso", "record filled");
/* Journal: "filled_before" (the filled length as handed over).
 * Answer keys: "status", "error"; "record" (bytes copied into the 12-byte count record,
 * which is otherwise filled from the lists in force); "filled" (the filled length set,
 * default 12). */
int kyi_get_udso(kyi_handle_t *h, void *counts, uint32_t *filled) {
    SIM_REPLAY(kyi_get_udso, h, counts, filled);
    Value &j = journal("kyi_get_udso", h);
    if (filled != nullptr) j.set("filled_before", *filled);
    if (!enter(h)) return -1;
    if (counts == nullptr || filled == nullptr) return fail(h, "no count record", EINVAL_STATUS);
    kyi_udso_counts c = {(uint32_t)g_lists[0].in_force.size(), (uint32_t)g_lists[1].in_force.size(),
                         (uint32_t)g_lists[2].in_force.size()};
    if (const Value *a = answer("kyi_get_udso")) {
        int status = answer_status(h, *a);
        if (!answer_record(*a, "record", counts, sizeof c)) memcpy(counts, &c, sizeof c);
        *filled = (uint32_t)a->integer_or("filled", sizeof c);
        return status;
    }
    memcpy(counts, &c, sizeof c);
    *filled = sizeof c;
    return 0;
}

static AnswerKeys kyi_set_file_hash_keys("kyi_set_file_hash", "pass");
/* Journal: "length", "data" (the bytes handed over).
 * Answer keys: "status", "error"; "pass" = 1 lets the default engine take the list. The
 * default engine refuses a list shorter than 4 bytes or of another version than 1. */
int kyi_set_file_hash(kyi_handle_t *h, const void *data, uint32_t length) {
    SIM_REPLAY(kyi_set_file_hash, h, data, length);
    Value &j = journal("kyi_set_file_hash", h);
    j.set("length", length);
    if (data != nullptr) j.set_bytes("data", data, length);
    if (!enter(h)) return -1;
    if (const Value *a = answer("kyi_set_file_hash")) {
        if (a->integer_or("pass", 0) == 0) return answer_status(h, *a);
    }
    return take_file_hash(h, data, length);
}

}  // extern "C"
