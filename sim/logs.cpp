/* Simulated engine: the log queue.
 *
 * The engine keeps log records in a queue and hands out one per kyi_get_log: the 288-byte
 * log entry record, its data part and up to five data blocks. The data part and blocks
 * are copied into fresh guarded memory at hand-out time (engine-owned, ending right before
 * an inaccessible page), and the block pointers and lengths are written into the record,
 * so a reader that runs past a block crashes.
 *
 * Records can also be held back as "pending", the way a driver batches its log: they
 * become available only after kyi_flush_logs. kyi_revoke_getlog cancels the next
 * retrieval: that kyi_get_log fails without taking a record.
 *
 * A log record, as given to the control "log_push" or as the answer of kyi_get_log:
 *   record      bytes of the 288-byte entry (cut or zero-padded). Absent: a plausible
 *               IPv4 entry of the engine's own, whose record size the engine sets to
 *               match the part lengths at hand-out.
 *   raw = 1     the entry bytes reach the caller exactly as given: no pointer, length or
 *               field below is written into them.
 *   pid, flags, value   override those entry fields (not with raw)
 *   blocks      list of up to five byte strings, data blocks 1 to 5 ("" is a block of
 *               length 0 at a valid pointer)
 *   nulls       list of 0/1 per block: 1 writes a null pointer (the length stays)
 *   lengths     list of numbers per block: the length field written instead of the
 *               block's size; a longer one hands out a block that long, the bytes
 *               given and then zeros (the length is the engine's word)
 *   data        bytes of the data part; data_null = 1 hands out a null pointer;
 *               data_length overrides the length handed out (a longer one, as for
 *               lengths)
 * log_push also takes pending = 1 (held until a flush) and returns the number of records
 * available. */
#include <stdlib.h>
#include <string.h>

#include <deque>

#include "kyi_records/logs.h"
#include "sim.h"

using namespace sim;

namespace {

struct LogRecord {
    std::string entry;                 /* KYI_LOG_ENTRY_SIZE bytes */
    bool own_entry = false;            /* the engine's template: set its record size */
    bool raw = false;
    int64_t pid = -1, flags = -1, value = -1;
    bool given[KYI_LOG_BLOCKS] = {};
    std::string blocks[KYI_LOG_BLOCKS];
    bool null[KYI_LOG_BLOCKS] = {};
    int64_t length[KYI_LOG_BLOCKS] = {-1, -1, -1, -1, -1};
    bool has_data = false, data_null = false;
    std::string data;
    int64_t data_length = -1;
};

std::deque<LogRecord> g_ready;
std::deque<LogRecord> g_pending;
bool g_revoked;

/* the pointer and length fields of data blocks 1 to 5 */
const size_t block_ptr[KYI_LOG_BLOCKS] = {
    offsetof(kyi_log_entry, block1), offsetof(kyi_log_entry, block2),
    offsetof(kyi_log_entry, block3), offsetof(kyi_log_entry, block4),
    offsetof(kyi_log_entry, block5)};
const size_t block_len[KYI_LOG_BLOCKS] = {
    offsetof(kyi_log_entry, block1_length), offsetof(kyi_log_entry, block2_length),
    offsetof(kyi_log_entry, block3_length), offsetof(kyi_log_entry, block4_length),
    offsetof(kyi_log_entry, block5_length)};

struct Packet {
    int16_t action, status;
    uint32_t id;
    uint16_t pos, addr_flags;
    const char *note;
    uint16_t flags;
    uint32_t count;
    uint16_t policy;
    uint8_t dmac[6], smac[6];
    uint16_t ether_type;
    std::string ip;          /* IP header and what follows, from offset 140 */
    uint32_t pid;
    uint8_t iftype;
    uint32_t value;
};

std::string entry_bytes(const Packet &p) {
    kyi_log_entry e;
    memset(&e, 0, sizeof e);
    e.entry_size = KYI_LOG_ENTRY_CORE_SIZE;
    e.action = p.action;
    e.status = p.status;
    e.id = p.id;
    e.pos = p.pos;
    e.addr_flags = p.addr_flags;
    e.note_length = (uint16_t)strlen(p.note);
    memcpy(e.note, p.note, e.note_length);
    e.flags = p.flags;
    e.count = p.count;
    e.policy_id = p.policy;
    memcpy(e.dmac, p.dmac, 6);
    memcpy(e.smac, p.smac, 6);
    e.ether_type[0] = (uint8_t)(p.ether_type >> 8);
    e.ether_type[1] = (uint8_t)p.ether_type;
    size_t room = offsetof(kyi_log_entry, block1) - offsetof(kyi_log_entry, ip_head);
    memcpy(e.ip_head, p.ip.data(), p.ip.size() < room ? p.ip.size() : room);
    e.pid = p.pid;
    e.iftype = p.iftype;
    e.value = p.value;
    return std::string((const char *)&e, sizeof e);
}

std::string hexbytes(const char *hex) {
    std::string out;
    for (const char *c = hex; c[0] != '\0' && c[1] != '\0';) {
        if (*c == ' ') { c++; continue; }
        char pair[3] = {c[0], c[1], 0};
        out.push_back((char)strtoul(pair, nullptr, 16));
        c += 2;
    }
    return out;
}

/* The engine's own entry for records queued without bytes: a blocked inbound ssh
 * connection over IPv4. */
std::string template_entry() {
    return entry_bytes({2, 1, 40001, 12, KYI_LOG_ADDR_IPV4, "block ssh", 0, 1, 1007,
        {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}, {0x52, 0x54, 0x00, 0xab, 0xcd, 0xef}, 0x0800,
        hexbytes("45000034 1c464000 4006 0000 c0a8000a 0a000005 d4310016 00000001"),
        812, 1, 3});
}

LogRecord record_from(const Value &a) {
    LogRecord r;
    if (const std::string *b = a.bytes_of("record")) {
        r.entry = b->substr(0, KYI_LOG_ENTRY_SIZE);
        r.entry.resize(KYI_LOG_ENTRY_SIZE, '\0');
    } else {
        r.entry = template_entry();
        r.own_entry = true;
    }
    r.raw = a.integer_or("raw", 0) != 0;
    r.pid = a.integer_or("pid", -1);
    r.flags = a.integer_or("flags", -1);
    r.value = a.integer_or("value", -1);
    if (const std::vector<Value> *l = a.list_of("blocks")) {
        for (size_t i = 0; i < l->size() && i < KYI_LOG_BLOCKS; i++) {
            r.given[i] = (*l)[i].kind == Value::BYTES;
            r.blocks[i] = (*l)[i].s;
        }
    }
    if (const std::vector<Value> *l = a.list_of("nulls"))
        for (size_t i = 0; i < l->size() && i < KYI_LOG_BLOCKS; i++) r.null[i] = (*l)[i].i != 0;
    if (const std::vector<Value> *l = a.list_of("lengths"))
        for (size_t i = 0; i < l->size() && i < KYI_LOG_BLOCKS; i++)
            if ((*l)[i].kind == Value::INT) r.length[i] = (*l)[i].i;
    if (const std::string *d = a.bytes_of("data")) {
        r.has_data = true;
        r.data = *d;
    }
    r.data_null = a.integer_or("data_null", 0) != 0;
    r.data_length = a.integer_or("data_length", -1);
    return r;
}

/* Hands a record out: entry bytes into log_entry, parts into guarded memory, fresh for
 * every hand-out unless kept. A length is the engine's word: a block or data part
 * given with a longer length is handed out that long (its bytes, then zeros), with the
 * inaccessible page after the claimed length. */
void deliver(const LogRecord &r, void *log_entry, const void **data, uint32_t *data_length,
             bool kept = false) {
    unsigned char *e = (unsigned char *)log_entry;
    memcpy(e, r.entry.data(), KYI_LOG_ENTRY_SIZE);
    if (!r.raw) {
        uint32_t parts = 0;
        for (int i = 0; i < KYI_LOG_BLOCKS; i++) {
            uint16_t n = (uint16_t)(r.length[i] >= 0 ? r.length[i] : r.given[i] ? r.blocks[i].size() : 0);
            const void *p = r.given[i] && !r.null[i]
                ? guarded_claimed(r.blocks[i].data(), r.blocks[i].size(), n, kept) : nullptr;
            memcpy(e + block_ptr[i], &p, sizeof p);
            memcpy(e + block_len[i], &n, sizeof n);
            parts += n;
        }
        if (r.own_entry) {
            uint16_t part6;
            memcpy(&part6, e + offsetof(kyi_log_entry, part6_length), sizeof part6);
            uint32_t size = KYI_LOG_ENTRY_CORE_SIZE + parts + part6 - 16;
            memcpy(e + offsetof(kyi_log_entry, record_size), &size, sizeof size);
        }
        if (r.pid >= 0) {
            uint32_t v = (uint32_t)r.pid;
            memcpy(e + offsetof(kyi_log_entry, pid), &v, sizeof v);
        }
        if (r.flags >= 0) {
            uint16_t v = (uint16_t)r.flags;
            memcpy(e + offsetof(kyi_log_entry, flags), &v, sizeof v);
        }
        if (r.value >= 0) {
            uint32_t v = (uint32_t)r.value;
            memcpy(e + offsetof(kyi_log_entry, value), &v, sizeof v);
        }
    }
    *data_length = (uint32_t)(r.data_length >= 0 ? r.data_length : (int64_t)r.data.size());
    *data = r.has_data && !r.data_null
        ? guarded_claimed(r.data.data(), r.data.size(), *data_length, kept) : nullptr;
}

/* A few records of a running filter, so that a fresh engine has a log to show. */
void queue_defaults() {
    LogRecord ssh;
    ssh.entry = template_entry();
    ssh.own_entry = true;
    ssh.given[0] = true;
    ssh.blocks[0] = hexbytes("d4310016 00000001 00000000 5002faf0 00000000");
    ssh.given[2] = true;
    ssh.blocks[2] = "/usr/sbin/sshd";
    ssh.has_data = true;
    ssh.data = "rule=1007 dir=in";
    g_ready.push_back(ssh);

    LogRecord tls;
    tls.entry = entry_bytes({1, 0, 40002, 3, KYI_LOG_ADDR_IPV4, "tls inspect",
        KYI_LOG_FLAG_SSL | KYI_LOG_FLAG_MERGED, 4, 2001,
        {0x52, 0x54, 0x00, 0xab, 0xcd, 0xef}, {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}, 0x0800,
        hexbytes("45000028 00014000 4006 0000 0a000007 5db8d822 c35001bb"), 2231, 1, 2});
    tls.own_entry = true;
    tls.given[1] = true;
    tls.blocks[1] = "www.example.test";
    g_ready.push_back(tls);

    LogRecord nd;
    nd.entry = entry_bytes({0, 0, 40003, 0, KYI_LOG_ADDR_IPV6, "",
        KYI_LOG_FLAG_IGNORE, 1, 0,
        {0x33, 0x33, 0x00, 0x00, 0x00, 0x01}, {0x52, 0x54, 0x00, 0x12, 0x34, 0x56}, 0x86dd,
        hexbytes("60000000 00083aff fe800000000000000000000000000001"
                 "20010db8000000000000000000000001 87000000"), 0, 2, 0});
    nd.own_entry = true;
    g_ready.push_back(nd);
}

/* Fast canned mode: the standing answer, delivered once into kept guarded memory, is
 * handed out again on every call. */
struct Canned {
    uint64_t epoch = 0;
    bool ready = false, hands_out = false;
    unsigned char entry[KYI_LOG_ENTRY_SIZE];
    const void *data = nullptr;
    uint32_t data_length = 0;
} g_canned;

int deliver_canned(kyi_handle_t *h, const Value &a, uint64_t epoch, void *log_entry,
                   const void **data, uint32_t *data_length) {
    int status = answer_status(h, a);
    if (!g_canned.ready || g_canned.epoch != epoch) {
        g_canned.hands_out = status == 0 || a.has("record") || a.has("data") || a.has("blocks");
        if (g_canned.hands_out)
            deliver(record_from(a), g_canned.entry, &g_canned.data, &g_canned.data_length, true);
        g_canned.epoch = epoch;
        g_canned.ready = true;
    }
    if (g_canned.hands_out) {
        memcpy(log_entry, g_canned.entry, KYI_LOG_ENTRY_SIZE);
        *data = g_canned.data;
        *data_length = g_canned.data_length;
    }
    return status;
}

void reset_logs() {
    g_canned.ready = false;
    g_ready.clear();
    g_pending.clear();
    g_revoked = false;
    queue_defaults();
}
OnReset on_reset(reset_logs);
/* the engine starts with its default log */
struct Boot { Boot() { reset_logs(); } } boot;

Value push_control(const Value &args) {
    LogRecord r = record_from(args);
    if (args.integer_or("pending", 0) != 0) g_pending.push_back(std::move(r));
    else g_ready.push_back(std::move(r));
    return Value::integer((int64_t)g_ready.size());
}
Control c_push("log_push", push_control);

Value clear_control(const Value &) {
    g_ready.clear();
    g_pending.clear();
    g_revoked = false;
    return Value();
}
Control c_clear("log_clear", clear_control);

Value state_control(const Value &) {
    Value v = Value::new_map();
    v.set("ready", (int64_t)g_ready.size()).set("pending", (int64_t)g_pending.size());
    v.set("revoked", g_revoked ? 1 : 0);
    return v;
}
Control c_state("log_state", state_control);

}  // namespace

extern "C" {

/* Answer keys: "status" is the value returned (the truth value), "error". */
int kyi_log_available(kyi_handle_t *h) {
    SIM_REPLAY(kyi_log_available, h);
    journal("kyi_log_available", h);
    if (!enter(h)) return -1;
    if (const Value *a = answer("kyi_log_available")) return answer_status(h, *a);
    return g_ready.empty() ? 0 : 1;
}

static AnswerKeys kyi_get_log_keys("kyi_get_log", "record raw pid flags value blocks nulls lengths data data_null data_length");
/* Journal: "record", the 288 bytes handed in. Answer keys: "status", "error" and the
 * keys of a log record (see the top of this file). A successful answer always hands out
 * its record (the engine's own entry when it has no "record"); a failing one only when
 * it has "record", "data" or "blocks", so tests can see that a failed call's output is
 * not read. The queue is left alone. In fast canned mode the same record and blocks are
 * handed out on every call. */
int kyi_get_log(kyi_handle_t *h, void *log_entry, const void **data, uint32_t *data_length) {
    SIM_REPLAY(kyi_get_log, h, log_entry, data, data_length);
    Value &j = journal("kyi_get_log", h);
    j.set_bytes("record", log_entry, KYI_LOG_ENTRY_SIZE);
    if (!enter(h)) return -1;
    uint64_t epoch;
    if (const Value *a = canned("kyi_get_log", &epoch))
        return deliver_canned(h, *a, epoch, log_entry, data, data_length);
    if (const Value *a = answer("kyi_get_log")) {
        int status = answer_status(h, *a);
        if (status == 0 || a->has("record") || a->has("data") || a->has("blocks"))
            deliver(record_from(*a), log_entry, data, data_length);
        return status;
    }
    if (g_revoked) {
        g_revoked = false;
        return fail(h, "log retrieval revoked");
    }
    if (g_ready.empty()) return fail(h, "no log record available");
    LogRecord r = std::move(g_ready.front());
    g_ready.pop_front();
    deliver(r, log_entry, data, data_length);
    return 0;
}

/* Answer keys: "status", "error". Default: pending records become available. */
int kyi_flush_logs(kyi_handle_t *h) {
    SIM_REPLAY(kyi_flush_logs, h);
    journal("kyi_flush_logs", h);
    if (!enter(h)) return -1;
    if (const Value *a = answer("kyi_flush_logs")) return answer_status(h, *a);
    for (LogRecord &r : g_pending) g_ready.push_back(std::move(r));
    g_pending.clear();
    return 0;
}

/* Answer keys: "status", "error". Default: the next kyi_get_log fails without taking a
 * record. */
int kyi_revoke_getlog(kyi_handle_t *h) {
    SIM_REPLAY(kyi_revoke_getlog, h);
    journal("kyi_revoke_getlog", h);
    if (!enter(h)) return -1;
    if (const Value *a = answer("kyi_revoke_getlog")) return answer_status(h, *a);
    g_revoked = true;
    return 0;
}

}  // extern "C"
