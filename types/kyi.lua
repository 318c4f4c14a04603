---@meta kyi

-- Type definitions of the kyi module for lua-language-server, and the source of the
-- reference docs/api.md (tools/gen_api_doc.lua renders it from this file).
--
-- Besides the usual annotations the file holds blocks that only the generator reads:
-- `--[[@page Title` opens the page introduction and `--[[@section Title` a section,
-- each closed by a line `]]`. In a description, the part from a line `Example:` to
-- the first annotation is the function's example.

--[[@page kyi Lua reference
`kyi` is the Lua 5.2 module through which agent scripts drive the packet-filtering
engine. A script loads it with `require` and opens an engine handle; the module table
holds the functions that need no handle, and the handle's methods do everything else.

```lua
local kyi = require "kyi"
local h = assert(kyi.open())
print(h:version().version)
h:close()
```

In this reference `kyi` is the module table and `h` an open handle. The same
descriptions are available in the editor: add the folder `types` of the kyi sources to
lua-language-server's `workspace.library`, and `require "kyi"` is typed.

**Results.** A method returns `true` on success (or the results it names) and, when the
engine refuses the call, two values: `nil` and the engine's error text for the failure.
Functions whose results take another shape say so.

**Raised errors.** Misuse is raised, not returned:

- every method first checks its handle: anything but a handle raises `kyi handle expected`,
  a closed handle raises `kyi handle already closed` (both with Lua's usual position
  prefix);
- an argument of the wrong type raises the Lua auxiliary library's argument error, and the
  messages named below are raised the same way: `bad argument #n to 'name' (message)`. In a
  method call written with a colon, `n` counts the arguments after the handle.

**Arguments.** Where a string is expected, a number is taken in its text form. Arguments
of type `integer` that stand for unsigned 32-bit values are converted modulo 2^32, so -1
becomes 4294967295; unsigned 32-bit results are numbers from 0 to 4294967295. Lists are
read from index 1 to their raw length (`#` without metamethods). Texts copied into fixed
record fields end at their first zero byte and are cut to the field's width.

**Keyword options.** Some functions take a list of option strings. An option selects a
keyword when it equals the keyword or is a leading part of it: `"ip"` selects `"ipv4"`,
`"ipv4x"` selects nothing, and the empty string selects every keyword. Options that are
neither strings nor numbers select nothing.
]]

--[[@section Module core
Opening and closing engine handles, the engine's version, and facts about the host that
need no handle.

A handle owns its engine handle and closes it once: by `h:close()` or, when the script
drops it, by the garbage collector. Every method of a closed handle raises
`kyi handle already closed`.
]]

local kyi = {}

--- An open engine handle: a userdata made by `kyi.open`, `kyi.open_guest` or
--- `kyi.open_null`, whose methods are listed in this reference.
---
--- Besides its methods the handle carries the engine's filter variable definitions: one
--- numeric field per definition, named by the engine, holding the variable's number for
--- `h:var_get` and `h:var_set`. The names are the engine's own and can only be read from
--- a handle (`h[name]`); a definition named like a method takes that method's place.
---@class kyi.handle
---@field [string] integer Number of the engine filter variable of that name.
local handle = {}

--- Opens an engine handle. The name chooses the engine:
---
--- - no name (absent, `nil`, or a value that is neither a string nor a number): the
---   default engine;
--- - `"null"`: the null engine; `"posix"`: the posix engine (exact names, case included);
--- - any other name: the guest engine of that name, on `port`.
---
--- Returns the handle, or `nil` and the error text when the engine opens nothing.
---
--- Errors: `port is out of range` for a guest name whose port lies outside 0 to 65535
--- (the port is checked for guest names only); `could not create kyi handle` when no
--- handle userdata can be made.
---
--- Example:
--- ```lua
--- local h, err = kyi.open()
--- if not h then error("no engine: " .. err) end
--- local guest = assert(kyi.open("guest-7", 4000))
--- ```
---@param name? string Engine name; a number is taken in its text form.
---@param port? integer Guest port, 0 to 65535; a numeric string is converted, anything else is 0.
---@return kyi.handle|nil h The open handle.
---@return string? err The error text when no handle was opened.
function kyi.open(name, port) end

--- The same function as `kyi.open`, under a name that reads better for guests:
--- `"null"`, `"posix"` and no name open the same engines as there.
---
--- Example:
--- ```lua
--- local guest, err = kyi.open_guest("guest-7", 4000)
--- ```
---@param name? string Engine name; a number is taken in its text form.
---@param port? integer Guest port, 0 to 65535; a numeric string is converted, anything else is 0.
---@return kyi.handle|nil h The open handle.
---@return string? err The error text when no handle was opened.
function kyi.open_guest(name, port) end

--- Opens the null engine: `kyi.open("null")`. Every argument is ignored.
---
--- Example:
--- ```lua
--- local h = assert(kyi.open_null())
--- ```
---@param ... any Ignored.
---@return kyi.handle|nil h The open handle.
---@return string? err The error text when no handle was opened.
function kyi.open_null(...) end

--- Closes the engine handle. The handle stays a closed handle: every method but `__gc`
--- raises `kyi handle already closed` from now on, a second `close` included. Returns
--- nothing; a failure of the engine's close is not reported.
---
--- Example:
--- ```lua
--- h:close()
--- ```
function handle:close() end

--- The collector's finalizer: closes the engine handle if it is still open. It never
--- raises, also not for a closed handle or another value. Called by hand it closes like
--- `h:close()`, and the handle then counts as closed.
---
--- Example:
--- ```lua
--- h:__gc()   -- same as h:close(), but never raises
--- ```
function handle:__gc() end

--- The engine's error text for the handle's last failure. What it holds when nothing
--- failed is the engine's.
---
--- Example:
--- ```lua
--- if not h:clear_config() then print(h:last_error()) end
--- ```
---@return string err The error text.
function handle:last_error() end

--- The engine's version and revision and the module's own version.
---
--- Returns the table, or `nil` and the error text.
---
--- Example:
--- ```lua
--- local v = assert(h:version())
--- print(v.version, v.revision, v.kyiversion)
--- ```
---@return kyi.version|nil version The versions.
---@return string? err The error text on failure.
function handle:version() end

--- Versions reported by `h:version()`.
---@class kyi.version
---@field version string Engine version text.
---@field revision string Engine revision text; empty when the engine gives none.
---@field kyiversion string The module's own version, `"12.6.0.6443"`.

--- The kernel's identification, from the operating system (`uname`). Arguments are
--- ignored.
---
--- Returns the table, or `nil` and the error number (`errno`) when the system call fails.
---
--- Example:
--- ```lua
--- local k = assert(kyi.kernel())
--- print(k.name, k.release, k.machine)
--- ```
---@param ... any Ignored.
---@return kyi.kernel_info|nil info The identification.
---@return integer? errno The error number on failure.
function kyi.kernel(...) end

--- Kernel identification returned by `kyi.kernel()`.
---@class kyi.kernel_info
---@field name string Operating system name.
---@field release string Kernel release.
---@field version string Kernel version.
---@field machine string Hardware name.

--- The version numbers in the header of a configuration file: its first 48 bytes, read
--- as unsigned 32-bit little-endian words. Only the first 48 bytes are read.
---
--- Returns the table; every failure is raised.
---
--- Errors, all on `path`: `invalid config file path` when it is neither a string nor a
--- number; `unable to open config file` when the file cannot be opened;
--- `invalid config size` when the file is shorter than 48 bytes.
---
--- Example:
--- ```lua
--- local ok, v = pcall(kyi.get_config_version, "/var/lib/agent/filter.cfg")
--- if ok then print(("%d.%d.%d.%d"):format(v.major, v.minor, v.sp, v.build)) end
--- ```
---@param path string Path of the configuration file.
---@return kyi.config_version version The header's version numbers.
function kyi.get_config_version(path) end

--- Version numbers of a configuration file header, returned by `kyi.get_config_version`;
--- each 0 to 4294967295.
---@class kyi.config_version
---@field revision integer Revision number (header bytes 0 to 3).
---@field major integer Major version number (bytes 8 to 11).
---@field minor integer Minor version number (bytes 12 to 15).
---@field sp integer Version number between minor and build (bytes 16 to 19).
---@field build integer Build number (bytes 20 to 23).

--[[@section Configuration and control
The engine's filter configuration, its tables, variables and trace settings, one-shot
control commands, the network interfaces with the interface bypass, and application
isolation. The module does not look inside the configurations, names and values it
passes: their meaning is agreed between the script and the engine.
]]

--- Hands the engine one filter configuration: the bytes of `config`, zero bytes
--- included, with their length.
---
--- Returns `true`, or `nil` and the error text.
---
--- Errors: `invalid config` when `config` is neither a string nor a number;
--- `config too large` when it is longer than 4294967295 bytes. The engine is not called
--- then.
---
--- Example:
--- ```lua
--- local f = assert(io.open("examples/rules.bin", "rb"))   -- the compiled rules
--- local ok, err = h:load_config(f:read("*a"))
--- f:close()
--- ```
---@param config string The configuration bytes; a number is taken in its text form.
---@return true|nil ok `true` when the engine took the configuration.
---@return string? err The error text on failure.
function handle:load_config(config) end

--- Lists the configurations the engine holds, at most 10.
---
--- Returns two values, `true` and the list; or `nil` and the error text.
---
--- Example:
--- ```lua
--- local ok, list = h:list_config()
--- for _, c in ipairs(ok and list or {}) do
---   print(c.sequence, c.packet_rules, (c.name:gsub("%z+$", "")))
--- end
--- ```
---@return true|nil ok `true` on success.
---@return kyi.config_entry[]|string list The configurations in the engine's order; the error text on failure.
function handle:list_config() end

--- One configuration held by the engine, from `h:list_config()`. The numbers are passed
--- on as the engine reports them, each 0 to 4294967295.
---@class kyi.config_entry
---@field sequence integer Sequence number.
---@field length integer Length.
---@field loadtime integer Load time.
---@field cleartime integer Clear time.
---@field packet_rules integer Number of packet rules.
---@field payload_rules integer Number of payload rules.
---@field name string The whole 20-byte name field, trailing zero bytes included.

--- Tells the engine to drop its filter configuration.
---
--- Returns `true`, or `nil` and the error text.
---
--- Example:
--- ```lua
--- assert(h:clear_config())
--- ```
---@return true|nil ok `true` on success.
---@return string? err The error text on failure.
function handle:clear_config() end

--- Stores an unsigned 32-bit value in an engine table under a key.
---
--- Returns `true`, or `nil` and the error text.
---
--- Example:
--- ```lua
--- assert(h:table_set("port_policy", "8080", 2))
--- ```
---@param name string Table name; up to its first zero byte, at most 255 bytes are sent.
---@param key string Key; up to its first zero byte, at most 31 bytes are sent.
---@param value integer The value, unsigned 32-bit (taken modulo 2^32).
---@return true|nil ok `true` on success.
---@return string? err The error text on failure.
function handle:table_set(name, key, value) end

--- Reads the value an engine table holds under a key.
---
--- Returns the value, 0 to 4294967295 (0 when the engine marks the entry so), or `nil`
--- and the error text.
---
--- Example:
--- ```lua
--- local policy = h:table_get("port_policy", "8080")
--- ```
---@param name string Table name; up to its first zero byte, at most 255 bytes are sent.
---@param key string Key; up to its first zero byte, at most 31 bytes are sent.
---@return integer|nil value The value.
---@return string? err The error text on failure.
function handle:table_get(name, key) end

--- Writes an engine variable, named by its number: a filter variable number that the
--- handle carries by name, or another number the engine knows.
---
--- Returns `true`, or `nil` and the error text.
---
--- Example:
--- ```lua
--- local var = h["VAR_LOG_RATE"]   -- names are the engine's
--- if var then assert(h:var_set(var, 100)) end
--- ```
---@param var integer Variable number, unsigned 32-bit.
---@param value integer The value, unsigned 32-bit (taken modulo 2^32, so -1 is 4294967295).
---@return true|nil ok `true` on success.
---@return string? err The error text on failure.
function handle:var_set(var, value) end

--- Reads an engine variable, named by its number.
---
--- Returns the value, 0 to 4294967295, or `nil` and the error text.
---
--- Example:
--- ```lua
--- local rate, err = h:var_get(h["VAR_LOG_RATE"] or 7)
--- ```
---@param var integer Variable number, unsigned 32-bit.
---@return integer|nil value The value.
---@return string? err The error text on failure.
function handle:var_get(var) end

--- Sets the engine's trace settings, one text whose form is the engine's.
---
--- Returns `true`, or `nil` and the error text.
---
--- Example:
--- ```lua
--- assert(h:set_trace("filter=2"))
--- ```
---@param settings string The settings; up to its first zero byte, at most 1023 bytes are sent.
---@return true|nil ok `true` on success.
---@return string? err The error text on failure.
function handle:set_trace(settings) end

--- Reads the engine's trace settings.
---
--- Returns the text (empty when the engine has none), or `nil` and the error text.
---
--- Example:
--- ```lua
--- local trace = h:get_trace()
--- ```
---@return string|nil settings The trace settings.
---@return string? err The error text on failure.
function handle:get_trace() end

--- Hands the engine the time zone, as a signed 32-bit number (the low 32 bits of the
--- integer).
---
--- Returns `true`, or `nil` and the error text.
---
--- Example:
--- ```lua
--- assert(h:set_tz(-300))
--- ```
---@param tz? integer Time zone; a numeric string is converted; absent or not a number sends 0.
---@return true|nil ok `true` on success.
---@return string? err The error text on failure.
function handle:set_tz(tz) end

--- Hands the engine an identifier text.
---
--- Returns `true`, or `nil` and the error text.
---
--- Example:
--- ```lua
--- assert(h:set_vc_uuid("4c4c4544-0044-3510-8052-b4c04f4e3332"))
--- ```
---@param text string The text, sent up to its first zero byte.
---@return true|nil ok `true` on success.
---@return string? err The error text on failure.
function handle:set_vc_uuid(text) end

--- Tells the engine to create its filter of that kind.
---
--- Returns `true`, or `nil` and the error text.
---
--- Example:
--- ```lua
--- local ok, err = h:create_nsxt_filter()
--- ```
---@return true|nil ok `true` on success.
---@return string? err The error text on failure.
function handle:create_nsxt_filter() end

--- Tells the engine to run its maintenance.
---
--- Returns `true`, or `nil` and the error text.
---
--- Example:
--- ```lua
--- local ok, err = h:kyi_run_maintenance()
--- ```
---@return true|nil ok `true` on success.
---@return string? err The error text on failure.
function handle:kyi_run_maintenance() end

--- Asks the engine whether its driver is available. Always one boolean; no error text is
--- read.
---
--- Example:
--- ```lua
--- if not h:driver_available() then print("driver not loaded") end
--- ```
---@return boolean available `true` when the engine answers nonzero.
function handle:driver_available() end

--- Hands the engine a value about the agent's life, as a signed 32-bit number (the low
--- 32 bits of the integer). Always one boolean.
---
--- Errors: the argument error when `value` is missing or not a number.
---
--- Example:
--- ```lua
--- local alive = h:agent_life_info(1)
--- ```
---@param value integer The value.
---@return boolean ok `true` when the engine answers nonzero.
function handle:agent_life_info(value) end

--- Tells the engine to take its virtual machines offline.
---
--- Returns one boolean, the engine's answer; or `nil` and `"VMs not supported"` when the
--- engine answers with a negative number.
---
--- Example:
--- ```lua
--- local ok, why = h:vm_offline()
--- if ok == nil then print(why) end
--- ```
---@return boolean|nil ok The engine's answer; `nil` when not supported.
---@return string? msg `"VMs not supported"` when `ok` is `nil`.
function handle:vm_offline() end

--- Hands the engine cluster entries: for each pair of `entries`, in the order `next`
--- visits them, the key text (its first 17 bytes, the width of a MAC address in text
--- form) and the value text (its first 36 bytes, the width of a UUID in text form).
--- Exactly `count` entries are sent: pairs beyond `count` are not sent, missing ones go
--- as all-zero entries.
---
--- Returns one boolean, the engine's answer. It is `false`, without an engine call, when
--- `count` is absent, not a number, 0 or negative, or too large for one record, and
--- when the record cannot be allocated.
---
--- Errors, on `entries`: the argument error when it is not a table (checked once `count`
--- is usable); `cluster keys and values must be strings` when a key or value that is sent
--- is neither a string nor a number.
---
--- Example:
--- ```lua
--- local ok = h:cluster_update(1, { ["00:50:56:aa:bb:cc"] = "4c4c4544-0044-3510-8052-b4c04f4e3332" })
--- ```
---@param count integer Number of entries to send; a numeric string is converted.
---@param entries table<string,string> MAC text to UUID text.
---@return boolean ok The engine's answer.
function handle:cluster_update(count, entries) end

--- Removes cluster entries: for each key of `keys`, in the order `next` visits them, the
--- key text (its first 36 bytes) is sent; values are not read. Counts, results and errors
--- as for `h:cluster_update`.
---
--- Example:
--- ```lua
--- local ok = h:cluster_remove(1, { ["4c4c4544-0044-3510-8052-b4c04f4e3332"] = true })
--- ```
---@param count integer Number of entries to send; a numeric string is converted.
---@param keys table<string,any> The keys to remove.
---@return boolean ok The engine's answer.
function handle:cluster_remove(count, keys) end

--- Lists the network interfaces the engine knows, at most 32.
---
--- Returns the list (empty when there are none), or `nil` and the error text.
---
--- Example:
--- ```lua
--- for _, i in ipairs(h:ifconfig() or {}) do
---   print(i.id, i.name, (i.mac:gsub(".", function(c) return ("%02x"):format(c:byte()) end)))
--- end
--- ```
---@return kyi.interface[]|nil interfaces The interfaces in the engine's order.
---@return string? err The error text on failure.
function handle:ifconfig() end

--- A network interface, from `h:ifconfig()`.
---@class kyi.interface
---@field name string Interface name.
---@field mac string MAC address as raw bytes (not text), as many as the engine marks valid, at most 8.
---@field id integer Interface id.

--- Applies the interface bypass: reads the excluded MAC addresses from the filter
--- configuration file `/etc/ky_filter.conf` and hands the engine a bit mask of the
--- interfaces that carry them, in the interface bypass variable (number 120).
---
--- The file's first line that begins with `MAC_EXCLUSIVE_LIST=` (at its very start)
--- lists the addresses, separated by commas, spaces or the line feed; only the first 1023
--- characters of a line count. A carriage return is no separator, so with CRLF line ends
--- the last address of the line is malformed. Each address is up to six hexadecimal
--- groups from 0 to ff joined by `:`, missing groups counting as 0. An address that is
--- malformed or that no interface carries is skipped. Bit n of the mask
--- stands for the interface of id n, 1 to 31; of interfaces sharing an address, the last
--- one listed counts. Each call replaces the whole mask, so a missing file, a missing
--- line or an empty list writes 0.
---
--- Returns `true`, or `nil` and the error text of the interface listing or of the
--- variable write.
---
--- Example:
--- ```lua
--- -- /etc/ky_filter.conf:  MAC_EXCLUSIVE_LIST=00:11:22:33:44:55, 66:77:88:99:aa:bb
--- assert(h:kyi_interface_bypass())
--- ```
---@return true|nil ok `true` when the mask was written.
---@return string? err The error text on failure.
function handle:kyi_interface_bypass() end

--- Isolates applications: hands the engine the process ids and the traffic checks
--- chosen for them.
---
--- Returns `true`; `nil` and `"pid table size cannot be larger than 256"` for more than
--- 255 process ids (nothing is sent); or `nil` and the error text.
---
--- Errors: the argument error when `pids` or `checks` is not a table, or a process id is
--- not a number.
---
--- Example:
--- ```lua
--- assert(h:set_app_isolation({ 1204, 1388 }, { "check_tcp_in", "check_udp_out" }))
--- ```
---@param pids integer[] Process ids, at most 255; each is truncated to an integer and clamped to 0 to 4294967295.
---@param checks kyi.isolation_check[] Traffic checks, matched as keyword options; an empty list checks nothing.
---@return true|nil ok `true` on success.
---@return string? err The message or error text on failure.
function handle:set_app_isolation(pids, checks) end

--- Traffic checks of `h:set_app_isolation`, matched as keyword options (a leading part
--- selects every check it begins, the empty string all four).
---@alias kyi.isolation_check
---| "check_tcp_in" # Inbound TCP.
---| "check_tcp_out" # Outbound TCP.
---| "check_udp_in" # Inbound UDP.
---| "check_udp_out" # Outbound UDP.
---| string # A leading part: `"check_udp"` selects both UDP checks, `""` all four.

--[[@section Logs
The engine's log: the records of what its filter did, handed to the agent one at a
time. `h:get_log()` fetches a record as it is, with the parts that belong to it;
`h:logparse()` checks a record and decodes it into a table.

```lua
while h:log_available() do
  local record, data = h:get_log()
  if not record then break end
  local msg, entries = h:logparse(record)
  if msg == nil then
    local e = entries[1]
    print(e.action, e.policyId, e.sip, e.dip, e.pid)
  end
end
```
]]

--- Asks the engine whether a log record is waiting. Always one boolean; no error text is
--- read.
---
--- Example:
--- ```lua
--- if h:log_available() then local record = h:get_log() end
--- ```
---@return boolean waiting `true` when the engine answers nonzero.
function handle:log_available() end

--- Fetches the next log record: the 288-byte log entry record as a string, with its data
--- part and data blocks copied out of the engine's memory, and three values that scripts
--- need at once. A part the engine gives with length 0 or without memory is `nil`.
---
--- Returns ten values on success; `nil` and the error text on failure (for instance when
--- the engine has no record to give).
---
--- Example:
--- ```lua
--- local record, data, b1, b2, b3, b4, b5, merged, value, pid = h:get_log()
--- if record then
---   local msg, entries = h:logparse(record)
--- end
--- ```
---@return string|nil record The log entry record, exactly 288 bytes; give it to `h:logparse`.
---@return string? data The data part, or `nil`; the error text on failure.
---@return string? block1 Data block 1, or `nil`.
---@return string? block2 Data block 2, or `nil`.
---@return string? block3 Data block 3, or `nil`.
---@return string? block4 Data block 4, or `nil`.
---@return string? block5 Data block 5, or `nil`.
---@return boolean? merged `true` when the entry is a merged one (entry flag 0x0400).
---@return integer? value The 32-bit value at offset 284 of the record, 0 to 4294967295.
---@return integer? pid Process id of the entry, 0 to 4294967295.
function handle:get_log() end

--- Asks the engine to flush its logs.
---
--- Returns `true`, or `nil` and the error text.
---
--- Example:
--- ```lua
--- assert(h:log_flush())
--- ```
---@return true|nil ok `true` on success.
---@return string? err The error text on failure.
function handle:log_flush() end

--- Revokes a log retrieval.
---
--- Returns `true`, or `nil` and the error text.
---
--- Example:
--- ```lua
--- local ok, err = h:log_revoke()
--- ```
---@return true|nil ok `true` on success.
---@return string? err The error text on failure.
function handle:log_revoke() end

--- Decodes a log entry record, the first result of `h:get_log()`. The engine is not
--- called. Only the first 288 bytes are read; a longer string is accepted.
---
--- Before decoding, the record is checked, in this order: its log entry size must be
--- 224 (else `"sizeof log entry is unexpected"`); its record size plus 16 must equal 224
--- plus the lengths of its six variable parts (else
--- `"corruption detected by log and packet data sizes"`); its note must be at most 16
--- bytes (else `"note size is too large"`).
---
--- Returns one of three shapes:
---
--- - `"not enough data"` alone, for a string shorter than 288 bytes;
--- - the message of the first failed check, an empty table and 0;
--- - `nil`, a list holding the entry table at index 1, and 288 (the bytes consumed).
---
--- Errors: the argument error when `record` is neither a string nor a number.
---
--- Example:
--- ```lua
--- local record = assert(h:get_log())
--- local msg, entries, used = h:logparse(record)
--- if msg then print("bad record: " .. msg) else print(entries[1].smac) end
--- ```
---@param record string A log entry record.
---@return string? msg `nil` when the record was decoded, otherwise why it was not.
---@return kyi.log_entry[]? entries The entry table at index 1; empty when a check failed.
---@return integer? used 288 when decoded, 0 when a check failed.
function handle:logparse(record) end

--- A decoded log entry, from `h:logparse()`. The meaning of the numbers is the engine's;
--- addresses are those of the logged packet (`sip` and `dip` are always read as IPv4).
---@class kyi.log_entry
---@field ignore boolean Entry flag 0x0040.
---@field ssl boolean Entry flag 0x0200.
---@field merged boolean Entry flag 0x0400.
---@field policyId integer Policy id, 0 to 65535.
---@field interfaceType integer Interface type, 0 to 7.
---@field action integer Filter action, -32768 to 32767.
---@field status integer Status, -32768 to 32767.
---@field id integer Id, 0 to 4294967295.
---@field count integer Count, 0 to 4294967295.
---@field pos integer Position, 0 to 65535.
---@field note string The note, 0 to 16 bytes of any value.
---@field pid integer Process id, 0 to 4294967295.
---@field smac string Source MAC address, as `00-1a-2b-3c-4d-5e`.
---@field dmac string Destination MAC address, same form.
---@field sip string Source IPv4 address in dotted decimal.
---@field dip string Destination IPv4 address in dotted decimal.

--[[@section Web reputation
URL events that wait for a rating, the ratings and block pages handed back, and the
engine's web telemetry. A script takes an event, rates its URL and answers with the
event's `req_id`:

```lua
local ev = h:event_get()
if ev then
  local rating = 70                       -- the script's own rating of ev.host .. ev.url
  h:wrs_rate(ev.req_id, rating, rating < 50 and 1 or 0, 0, "")
end
```
]]

--- Takes the next URL event from the engine. The engine speaks two record versions;
--- version 2, the default, adds the process id, the user agent, the referer and the SNI
--- flag.
---
--- Returns the event table, or `nil` and the error text when the engine gives no event.
--- A record the module cannot trust is raised, not returned (the event is then lost).
---
--- Errors: `out of memory`; `mismatch event type 2. expected 1` (the numbers found and
--- asked for) when the engine answers with the other version; `invalid length uri=...
--- host=... buf=8192` and its longer forms with `uagent=` and `referer=` when a text
--- would run past the engine's 8192-byte buffer.
---
--- Example:
--- ```lua
--- local ev, err = h:event_get()
--- if ev then print(ev.req_id, ev.ip, ev.port, ev.host .. ev.url) end
--- ```
---@param version? integer Record version: a number or numeric string that truncates to 1 asks for version 1; anything else, absent included, for version 2.
---@return kyi.url_event|nil event The event.
---@return string? err The error text on failure.
function handle:event_get(version) end

--- A URL event, from `h:event_get()`. Texts end at a zero byte they hold; the lengths
--- are the engine's.
---@class kyi.url_event
---@field event_type integer Record version, 1 or 2.
---@field msg_size integer Message size, as the engine reports it.
---@field req_id integer Request id, to quote in `h:wrs_rate`.
---@field domain_len integer Host length.
---@field uri_len integer URI length.
---@field method_post boolean The request is a POST.
---@field method_get boolean The request is a GET.
---@field ip_v6 boolean The address is IPv6.
---@field is_proxy boolean The request went through a proxy.
---@field is_https boolean The request is HTTPS.
---@field is_sni? boolean Version 2: the host comes from the TLS server name; only ever `true` for an HTTPS event without URI.
---@field port integer Port, 0 to 65535.
---@field pid? integer Version 2: process id.
---@field url string The URI.
---@field host string The host.
---@field ip string The address in text form, IPv6 or dotted IPv4.
---@field user_agent? string Version 2: the user agent, when the request has one.
---@field referer? string Version 2: the referer, when the request has one.

--- Answers a URL event with a rating. The engine may change the rating record; the
--- table returned shows it as the engine left it.
---
--- Returns the table, or `nil` and the error text.
---
--- Errors: the argument error when one of `req_id`, `rating`, `block` and `locale` is
--- not a number or `cfg_link` is not a string; nothing is sent then.
---
--- Example:
--- ```lua
--- local ev = assert(h:event_get())
--- local r = assert(h:wrs_rate(ev.req_id, 90, 1, 0, "https://portal.example/why"))
--- print(r.req_id, r.block, r.cfg_link)
--- ```
---@param req_id integer The event's `req_id`, unsigned 32-bit.
---@param rating integer The rating, unsigned 32-bit.
---@param block integer Block decision: only its lowest bit counts (1 blocks).
---@param locale integer Locale flag: only its lowest bit counts.
---@param cfg_link string Configuration link; its first 127 bytes, up to a zero byte.
---@param bits? integer Its low two bits go into bits 2 and 3 of the rating flags; absent or not a number is 0.
---@param flag? any Lua truth sets bit 4 of the rating flags.
---@return kyi.wrs_rating|nil rating The rating record after the engine call.
---@return string? err The error text on failure.
function handle:wrs_rate(req_id, rating, block, locale, cfg_link, bits, flag) end

--- A rating record as the engine left it, from `h:wrs_rate()`.
---@class kyi.wrs_rating
---@field req_id integer Request id.
---@field rating integer Rating.
---@field block integer Block bit, 0 or 1.
---@field locale integer Locale bit, 0 or 1.
---@field cfg_link string Configuration link.

--- Reads the text of one of the engine's pages (the engine has 2048 bytes for it). The
--- error text is the engine's text for a call without handle.
---
--- Returns the text, or `nil` and the error text.
---
--- Example:
--- ```lua
--- local page, err = h:wrs_getpage("block", 1)
--- ```
---@param name string Page name.
---@param type integer Page type; its low 8 bits count.
---@return string|nil text The page text.
---@return string? err The error text on failure.
function handle:wrs_getpage(name, type) end

--- Stores the text of one of the engine's pages. The error text is the engine's text
--- for a call without handle.
---
--- Returns the number 0 (not `true`; it is a true value in Lua all the same), or `nil`
--- and the error text.
---
--- Example:
--- ```lua
--- assert(h:wrs_setpage("block", 1, "<html><body>Blocked</body></html>"))
--- ```
---@param name string Page name, up to its first zero byte.
---@param type integer Page type; its low 8 bits count.
---@param text string Page text, up to its first zero byte.
---@return 0|nil status 0 on success.
---@return string? err The error text on failure.
function handle:wrs_setpage(name, type, text) end

--- Fetches the pending web telemetry records in one batch: for each web request the
--- engine handled, its method, URI, domain, process id, status code, time and whether
--- it was blocked. A record that runs past what the engine wrote, or whose texts do not
--- fit inside it, ends the list; the records before it are returned.
---
--- Returns the list (empty when there are none), or `nil` and the error text.
---
--- Errors: `out of memory`.
---
--- Example:
--- ```lua
--- for _, t in ipairs(h:get_wrs_telemetric() or {}) do
---   print(t.method, t.domain .. t.uri, t.status_code, t.action)
--- end
--- ```
---@return kyi.wrs_telemetry[]|nil records The records in the engine's order.
---@return string? err The error text on failure.
function handle:get_wrs_telemetric() end

--- A web telemetry record, from `h:get_wrs_telemetric()`. Texts end at a zero byte they
--- hold.
---@class kyi.wrs_telemetry
---@field method string `"GET"`, `"HEAD"`, `"CONNECT"`, `"POST"`, `"OPTIONS"`, `"PUT"`, `"DELETE"`, `"TRACE"` or `"Others"`; empty for a code without name.
---@field uri string The URI.
---@field domain string The domain.
---@field pid integer Process id, 0 to 4294967295.
---@field status_code integer HTTP status code, 0 to 1023.
---@field request_time number Request time, as the engine counts it.
---@field action string `"Block"` when the request was blocked, else `"Pass"`.

--[[@section TLS inspection
Serving the engine's TLS inspection: key requests and their answers, session secrets,
per-process TLS scan and bypass rules, and per-connection TLS metrics. Key material
passes through the module only on its way to the engine: it is never kept, and the
examples here never print it.
]]

--- Fetches one key request of the engine: what it needs to complete the key exchange of
--- a TLS connection.
---
--- Returns the request table, or `nil` and the error text.
---
--- Example:
--- ```lua
--- local function decrypt_premaster(key_id, data, pos)   -- the script's own, from its key store
---   return ("\3"):rep(48)
--- end
--- local req = h:get_ssl_request()
--- if req and req.algorithm == "rsa" then
---   local premaster = decrypt_premaster(req.keyId, req.data, req.data_pos)
---   h:ssl_response(req, premaster)
--- end
--- ```
---@return kyi.ssl_request|nil request The key request.
---@return string? err The error text on failure.
function handle:get_ssl_request() end

--- What names a key request to the engine: a table holding `lookupKey` is enough to
--- answer it.
---@class kyi.ssl_lookup
---@field lookupKey string Lookup key, exactly 72 bytes, opaque.

--- A key request, from `h:get_ssl_request()`; give it back to `h:ssl_response`.
---@class kyi.ssl_request: kyi.ssl_lookup
---@field preMasterLen integer Length of the pre-master secret.
---@field keyId integer Identifier of the key to use.
---@field major integer Protocol major version, 0 to 255.
---@field minor integer Protocol minor version, 0 to 255.
---@field data_pos integer A position within `data`.
---@field algorithmId integer Key-exchange algorithm code.
---@field data string Request data; empty when there is none.
---@field algorithm? kyi.ssl_key_algorithm Name of `algorithmId`; absent for codes above 3.

--- Key-exchange algorithm names, by `algorithmId`.
---@alias kyi.ssl_key_algorithm
---| "none" # Code 0.
---| "rsa" # Code 1.
---| "diffie_hellman" # Code 2.
---| "fortezza" # Code 3.

--- Answers a key request. Only `lookupKey` of the request table is read; the response
--- bytes are passed on as they are.
---
--- Returns `true`; `nil` and `"Could not allocate memory"`; or `nil` and the error text.
---
--- Errors, on `request`: `ssl request expected` when it is not a table; the standard
--- `string expected` error when its `lookupKey` is missing or not a string;
--- `lookupKey is invalid size` when `lookupKey` is not 72 bytes long.
---
--- Example:
--- ```lua
--- local req = assert(h:get_ssl_request())
--- local premaster = ("\3"):rep(48)      -- what the script decrypted from req.data
--- local ok, err = h:ssl_response(req, premaster)
--- ```
---@param request kyi.ssl_lookup The request table of `h:get_ssl_request()`, or any table with its `lookupKey`.
---@param response? string Response data; a number is taken in its text form; anything else sends none.
---@return true|nil ok `true` on success.
---@return string? err The message or error text on failure.
function handle:ssl_response(request, response) end

--- Hands the engine the secrets of TLS sessions, all in one call, and returns the
--- engine's result for each session. The entries are checked in list order; nothing is
--- sent unless every entry passes.
---
--- Returns `true`, `nil` and the results list, one table per session in list order; or
--- `nil` and a message: `"no master secret"` (empty list), `"cannot alloc memory"`,
--- `"incorrect ssl version"` (`major` not 3, or `minor` above 4, after reduction to 8
--- bits), or the error text.
---
--- Errors: the argument error when `sessions` is not a table; a type error when an entry
--- is not a table, `major` or `minor` is not a number, `crandom` is not a string, or
--- `libName` or `libVer` is neither a string nor `nil`; `incorrect random size` when
--- `crandom` is not 32 bytes; `ssl master secret expected` when `secret` is not a
--- table; `tls12SecretMk incorrect secret size` when the TLS 1.2 secret is missing or
--- not 48 bytes; the key's own error, such as `tls13SecretXs incorrect secret size`,
--- for a TLS 1.3 secret not 32, 48 or 64 bytes long.
---
--- The errors of an entry's fields are argument errors of stack position -1, which the
--- Lua auxiliary library turns into a negative argument number: called as a method,
--- `h:ssl_master_secret({ { major = 3, minor = 3 } })` raises
--- `bad argument #-2 to 'ssl_master_secret' (string expected, got nil)` (a method call
--- counts the handle off), and called as `pcall(h.ssl_master_secret, h, ...)` it raises
--- `bad argument #-1 to '?' (...)`. Match on the text in parentheses.
---
--- Example:
--- ```lua
--- local client_random = ("\1"):rep(32)   -- both from the session's handshake
--- local master_secret = ("\2"):rep(48)
--- local ok, _, results = h:ssl_master_secret({
---   { major = 3, minor = 3, crandom = client_random, libName = "tlslib", libVer = "3.0.2",
---     secret = { tls12SecretMk = master_secret } },
--- })
--- if ok then print(results[1].code, results[1].conncnt) end
--- ```
---@param sessions kyi.ssl_session[] The sessions, at least one.
---@return true|nil ok `true` on success.
---@return string? err `nil` on success; the message or error text on failure.
---@return kyi.ssl_session_result[]? results The engine's result for each session, on success.
function handle:ssl_master_secret(sessions) end

--- One TLS session for `h:ssl_master_secret`.
---@class kyi.ssl_session
---@field major integer Protocol major version; must be 3 (its low 8 bits count).
---@field minor integer Protocol minor version: 0 to 3 for SSL 3.0 to TLS 1.2, 4 for TLS 1.3 (its low 8 bits count).
---@field crandom string Client random, exactly 32 bytes.
---@field libName? string Name of the TLS library; its first 16 bytes.
---@field libVer? string Version of the TLS library; its first 16 bytes.
---@field secret kyi.ssl_secret The session's secrets.

--- The secrets of one session: for minor versions 0 to 3 the master secret, for TLS 1.3
--- (minor 4) any of the six secrets of its key schedule, each 32, 48 or 64 bytes long.
--- A TLS 1.3 secret that is not a string is skipped.
---@class kyi.ssl_secret
---@field tls12SecretMk? string Master secret, exactly 48 bytes; required for minor 0 to 3.
---@field tls13SecretCets? string Client early traffic secret.
---@field tls13SecretChts? string Client handshake traffic secret.
---@field tls13SecretShts? string Server handshake traffic secret.
---@field tls13SecretCts0? string First client application traffic secret.
---@field tls13SecretSts0? string First server application traffic secret.
---@field tls13SecretXs? string Exporter master secret.

--- The engine's result for one session, from `h:ssl_master_secret()`.
---@class kyi.ssl_session_result
---@field code integer Result code, signed 32-bit.
---@field conncnt integer Connection count, signed 32-bit.

--- Changes the per-process TLS scan and bypass rules: one list of rule changes, sent
--- in a single call. The entries are checked in list order; nothing is sent unless every
--- entry passes. An empty list is sent like any other.
---
--- Returns `true`; or `nil` and a message: `"table size cannot be larger than 256"` for
--- more than 255 entries, `"malloc failed"`, `"invalid_argument"` for an entry whose
--- action is not a cleanup action and whose `pid` is 0, or that sets neither
--- `flag_inbound` nor `flag_outbound`, `"invalid_action"` for an unknown action, or the
--- error text.
---
--- Errors: the argument error when `rules` is not a table; a type error when an entry is
--- not a table or its `action` is not a string, for stack position -1 as with
--- `h:ssl_master_secret`: `bad argument #-2 to 'set_ssl_app_control' (string expected,
--- got nil)` from a method call.
---
--- Example:
--- ```lua
--- assert(h:set_ssl_app_control({
---   { action = "add_bypass", pid = 1204, dstport = 443, flag_outbound = true },
---   { action = "cleanup_scan", flag_inbound = true },
--- }))
--- ```
---@param rules kyi.ssl_app_rule[] The rule changes, at most 255.
---@return true|nil ok `true` on success.
---@return string? err The message or error text on failure.
function handle:set_ssl_app_control(rules) end

--- One rule change for `h:set_ssl_app_control`.
---@class kyi.ssl_app_rule
---@field action kyi.ssl_app_action What to do, matched exactly.
---@field pid? integer Process id (low 32 bits); required, nonzero, unless the action is a cleanup action.
---@field dstport? integer Destination port (low 16 bits).
---@field flag_inbound? boolean `true` applies the rule to inbound traffic.
---@field flag_outbound? boolean `true` applies the rule to outbound traffic.
---@field flag_allport? boolean `true` applies the rule to all ports.

--- Actions of `h:set_ssl_app_control`; at least one of `flag_inbound` and
--- `flag_outbound` must be `true` with each. Only booleans count as flags.
---@alias kyi.ssl_app_action
---| "add_scan" # Add a scan rule.
---| "add_bypass" # Add a bypass rule.
---| "del_scan" # Delete a scan rule.
---| "del_bypass" # Delete a bypass rule.
---| "cleanup_bypass" # Cleanup action: remove bypass rules.
---| "cleanup_scan" # Cleanup action: remove scan rules.
---| "cleanup_all" # Cleanup action: remove all rules.

--- Reads back the per-process TLS scan and bypass rules. The engine's error text is not
--- used.
---
--- Returns one of three shapes:
---
--- - `nil`, the rules table and the pid count, on success;
--- - `"malloc failed"` or `"getting pid list failed"` alone, when the pid list cannot
---   be read;
--- - `"malloc failed"` or `"getting pid details failed"`, the rules table as far as it
---   was filled, and the pid count, when the rules of a pid cannot be read (the pids
---   after it are not read).
---
--- The rules table is indexed by the pid's position in the engine's pid list; a pid the
--- engine skips leaves a hole, so walk it up to the pid count, not with `ipairs`.
---
--- Example:
--- ```lua
--- local msg, rules, count = h:get_ssl_app_control()
--- for i = 1, count or 0 do
---   local r = rules[i]
---   if r and r.outbound_bypass then print(r.pid, r.outbound_bypass.all) end
--- end
--- ```
---@return string? msg `nil` on success; otherwise the failure.
---@return table<integer,kyi.ssl_app_rules>? rules Rules by pid position.
---@return integer? count The pid count.
function handle:get_ssl_app_control() end

--- The TLS rules of one process, from `h:get_ssl_app_control()`. Each port list is
--- present only when it has something to say.
---@class kyi.ssl_app_rules
---@field pid integer Process id.
---@field outbound_bypass? kyi.ssl_app_ports Outbound bypass.
---@field outbound_scan? kyi.ssl_app_ports Outbound scan.
---@field inbound_bypass? kyi.ssl_app_ports Inbound bypass.
---@field inbound_scan? kyi.ssl_app_ports Inbound scan.

--- One port list of a process's TLS rules: either `all` alone, or `port` with
--- `reversed` when the engine sets it.
---@class kyi.ssl_app_ports
---@field all? true The list covers all ports.
---@field reversed? true The list is reversed.
---@field port? integer[] The ports, 0 to 65535, in the engine's order.

--- Reads the engine's per-connection TLS metrics. The engine's error text is not used.
---
--- Returns the list of connection tables; no value at all when the engine reports no
--- connection or anything fails.
---
--- Example:
--- ```lua
--- for _, c in ipairs(h:get_conn_metrics() or {}) do
---   print(c.pid, c.dst_port, ("0x%04x"):format(c.tls_version), c.alpn)
--- end
--- ```
---@return kyi.conn_metric[]? connections The connections in the engine's order; absent (no value) on failure.
function handle:get_conn_metrics() end

--- TLS metrics of one connection, from `h:get_conn_metrics()`.
---@class kyi.conn_metric
---@field pid integer Process id.
---@field dst_port integer Destination port.
---@field tls_version integer TLS protocol version, 16-bit.
---@field cipher integer Cipher suite, 16-bit.
---@field flags integer Flags, 16-bit.
---@field alpn string ALPN protocol name, at most 16 bytes.
---@field lib_name string Name of the TLS library, at most 16 bytes.
---@field lib_ver string Version of the TLS library, at most 16 bytes.
---@field count integer Count.

--[[@section Statistics
The engine's named counters and per-pool memory statistics, as one table.
]]

--- Reads the engine's counters and memory-pool statistics. The result is always one
--- table: the statistics, or an error table whose `error_code` tells what failed. The
--- engine's error text is not used.
---
--- Counter names are cut to 255 bytes, and their first `": "` becomes `"__"`
--- (`"tcp: drops"` is `stats.tcp__drops`). Pool names are kept as they are. All values
--- are Lua numbers, exact up to 2^53.
---
--- Example:
--- ```lua
--- local m = h:get_metrics()
--- if m.error_code then error("statistics: " .. m.error_code) end
--- for name, pool in pairs(m.memory_stats) do print(name, pool.buffers, pool.alloc_failures) end
--- ```
---@param flag? boolean Passed to the engine's counter walk: `true` is 1; anything else, absent included, is 0.
---@return kyi.metrics|kyi.metrics_error metrics The statistics, or the error table.
function handle:get_metrics(flag) end

--- Statistics, from `h:get_metrics()`.
---@class kyi.metrics
---@field stats table<string,number> Each counter's value by its name.
---@field memory_stats table<string,kyi.memory_pool> Each memory pool (of a positive count) by its name.

--- One memory pool of `kyi.metrics`.
---@class kyi.memory_pool
---@field total_bytes number Total bytes.
---@field buffers number Buffers.
---@field total_buffers number Total buffers.
---@field alloc_failures number Allocation failures.
---@field bytes_per_buf? number Bytes per buffer; absent when the engine gives 0.

--- What `h:get_metrics()` returns when it fails.
---@class kyi.metrics_error
---@field error_code integer The engine's nonzero status; -1 when the statistics block came back in another layout; -10001 when it could not be allocated.

--[[@section Suspicious objects and file hashes
The engine's lists of suspicious objects (IPv4 addresses, IPv6 addresses and domains),
its file-hash list, and the decoding of hash events. These functions answer with fixed
status words or messages, never with the engine's error text.

A list can be handed over in several calls with the same type: every call but the last
carries `"more"`, and the last one ends the list.

```lua
local first_batch = { { subtype = "udso", data = "a.example" }, { subtype = "udso", data = "b.example" } }
local last_batch = { { subtype = "vaso", data = "c.example", riskLevel = 3 } }
assert(h:set_udso({ "domain", "more" }, first_batch))
assert(h:set_udso({ "domain" }, last_batch))
```
]]

--- Hands the engine suspicious objects of one type, one record per entry, and ends the
--- list unless `"more"` is among the options; or, with `"cleanup"`, clears the list of
--- that type (then `entries` is not looked at and may be absent).
---
--- Returns `true`, or `nil` and a status word:
---
--- - `"invalid_type"`: `options` is empty or names no type; nothing is sent;
--- - `"cleanup_fail"`: the engine refused the clear or end-of-list record;
--- - `"invalid_data"`: an entry's `data` is missing, empty, or neither a string nor a
---   number;
--- - `"alloc_fail"`: no memory for an entry's record;
--- - `"set_fail"`: the engine refused an entry;
--- - `"invalid_subtype"`: an entry's `subtype` is neither `"udso"` nor `"vaso"`; that
---   entry has been sent all the same.
---
--- After a failed entry nothing more is sent, and no end-of-list record; the entries
--- sent before stay with the engine.
---
--- Errors: the argument error when `options` is not a table, when `entries` is needed
--- and is not a table, when an entry is not a table, when its `subtype` is missing or
--- neither a string nor a number, or when `action`, `ruleId`, `expiredUtcTime` or
--- `riskLevel` is present but not a number.
---
--- Example:
--- ```lua
--- local ok, status = h:set_udso({ "ipv4" }, {
---   { subtype = "udso", data = "203.0.113.9", action = 1, riskLevel = 2 },
---   { subtype = "vaso", data = "198.51.100.7", expiredUtcTime = 1767225600 },
--- })
--- assert(h:set_udso({ "cleanup", "ipv6" }))
--- ```
---@param options kyi.udso_option[] Type and options, matched as keyword options.
---@param entries? kyi.udso_entry[] The objects; required unless `"cleanup"` is given.
---@return true|nil ok `true` on success.
---@return kyi.udso_status? status The status word on failure.
function handle:set_udso(options, entries) end

--- Options of `h:set_udso`, matched as keyword options. A later type replaces an earlier
--- one; `"more"` is tried before `"cleanup"`, so an option that selects both sets
--- `"more"` only.
---@alias kyi.udso_option
---| "ipv4" # Type 1: IPv4 addresses.
---| "ipv6" # Type 2: IPv6 addresses.
---| "domain" # Type 3: domains.
---| "more" # More batches of this list follow: do not end the list.
---| "cleanup" # Clear the list of this type instead.
---| string # A leading part of a keyword (`""` sets `"more"` and type `"ipv4"`).

--- Status words of `h:set_udso`.
---@alias kyi.udso_status
---| "invalid_type"
---| "cleanup_fail"
---| "invalid_data"
---| "alloc_fail"
---| "set_fail"
---| "invalid_subtype"

--- One suspicious object for `h:set_udso`.
---@class kyi.udso_entry
---@field subtype "udso"|"vaso" Subtype, matched exactly.
---@field data string The object (address or domain), passed unchanged; not empty; a number is taken in its text form.
---@field action? integer Action (low 32 bits); 0 when absent.
---@field ruleId? integer Rule id (low 32 bits); absent or 0 is sent as 0xFFFFFFFF.
---@field expiredUtcTime? integer Expiry time, UTC (low 32 bits); absent or -1 is sent as 0.
---@field riskLevel? integer Risk level (low 32 bits); 0 when absent.

--- Reads how many objects of each type the engine holds.
---
--- Returns three values: `true`, `""` and the counts; or `false`, a message
--- (`"Get so count error."` when the engine refuses, `"Get so count error size."` when
--- its answer has the wrong size) and `nil`.
---
--- Example:
--- ```lua
--- local ok, msg, n = h:get_udso()
--- if ok then print(n.ipv4, n.ipv6, n.domain) else print(msg) end
--- ```
---@return boolean ok `true` on success.
---@return string msg `""` on success, else the message.
---@return kyi.udso_counts? counts The counts on success, else `nil`.
function handle:get_udso() end

--- Object counts, from `h:get_udso()`; each 0 to 4294967295.
---@class kyi.udso_counts
---@field ipv4 integer IPv4 addresses.
---@field ipv6 integer IPv6 addresses.
---@field domain integer Domains.

--- Hands the engine a complete file-hash list, a byte string whose first four bytes are
--- its version, 1 as an unsigned 32-bit little-endian word; the whole string is passed
--- unchanged. Without a list (absent, `nil`, `""`, or a value that is neither a string
--- nor a number) the engine's file-hash configuration is cleared instead.
---
--- Returns `true`, or `nil` and a message:
--- `"set_file_hash error - clean config"` when the engine refused to clear;
--- `"set_file_hash error - incorrect version"` when the list is shorter than 4 bytes or
--- its version is not 1 (nothing is sent);
--- `"set_file_hash error - kyi access failure"` when the engine refused the list.
---
--- Example:
--- ```lua
--- local hash_entries = ("\0"):rep(36)   -- the entries, in the engine's format
--- local list = string.char(1, 0, 0, 0) .. hash_entries   -- the version, then the entries
--- local ok, msg = h:set_file_hash(list)
--- assert(h:set_file_hash())                               -- clears
--- ```
---@param list? string The file-hash list.
---@return true|nil ok `true` on success.
---@return string? msg The message on failure.
function handle:set_file_hash(list) end

--- Decodes a hash event record (a log entry record of at least 212 bytes): the
--- destination address of the logged packet, whether the event was only detected, and
--- the process id. Needs no handle.
---
--- Errors: `invalid record value` (on `record`) when it is neither a string nor a number,
--- or shorter than 212 bytes.
---
--- Example:
--- ```lua
--- local record = assert(h:get_log())   -- a hash event comes through the log
--- local ev = kyi.parse_hashevent(record)
--- if ev.detectOnly == 1 then print("detected only", ev.ip, ev.pid) end
--- ```
---@param record string The hash event record.
---@return kyi.hash_event event The decoded event.
function kyi.parse_hashevent(record) end

--- A decoded hash event, from `kyi.parse_hashevent()`.
---@class kyi.hash_event
---@field ip string Destination address: dotted IPv4 for an IPv4 packet, else eight hexadecimal IPv6 groups without shortening (`fe80:0:0:0:0:0:0:db8`) for an IPv6 packet, else empty.
---@field detectOnly integer 1 when the event was only detected (action 6, or action bits 0x0080 or 0x0100), else 0.
---@field pid integer Process id, 0 to 4294967295.

--[[@section Scan monitoring
Monitoring of one scanned TCP port, and the scan port limits. A port given as a number
is truncated toward zero and clamped to 0 to 4294967295, and its low 16 bits are the
port: -1 is port 0, 65536 is port 0, 70000 is port 4464.
]]

--- Tells the engine which port to monitor: exactly one port, in one of the two port
--- lists, and no options. Which traffic each list stands for is the engine's.
---
--- Returns `true`, or `false` and a message: `"flags are not support for now"` when an
--- option selects `"all_tcp"`, `"append"` or `"cleanup"` (the port lists are then not
--- looked at); `"only single port is supported for now"` when the two lists do not hold
--- exactly one element together; `"kyi_set_scan_monitoring error"` when the engine
--- refuses. Nothing is sent on the first two.
---
--- Errors: the argument error when an argument is not a table (each is checked when it
--- is reached) or a port is not a number.
---
--- Example:
--- ```lua
--- assert(h:set_scan_metrics({}, { 443 }, {}))
--- ```
---@param options string[] Must select none of `"all_tcp"`, `"append"` and `"cleanup"` (the empty string selects all three).
---@param first integer[] Ports of the first port list.
---@param second integer[] Ports of the second port list.
---@return boolean ok `true` on success.
---@return string? msg The message on failure.
function handle:set_scan_metrics(options, first, second) end

--- Reads the scan metrics of one TCP port in one direction.
---
--- Returns four values: `true`, `""`, the direction flags as the engine left them, and
--- the list of metrics entries (at most one; empty when the engine fills none); or
--- `false` and a message: `"only tcp single port supported"` unless the options select
--- exactly one direction (nothing is sent), `"get_scan_metrics() error"` when the engine
--- refuses.
---
--- Errors: the argument error when `options` is not a table or `port` is not a number.
---
--- Example:
--- ```lua
--- local ok, msg, flags, entries = h:get_scan_metrics({ "single_port_tcp_in" }, 443)
--- if ok and entries[1] then print(entries[1].dst_port, entries[1][1]) end
--- ```
---@param options kyi.scan_direction[] The direction, matched as keyword options.
---@param port integer The port (its low 16 bits).
---@return boolean ok `true` on success.
---@return string msg `""` on success, else the message.
---@return integer? flags Direction flags as the engine left them, on success.
---@return kyi.scan_metrics_entry[]? entries The metrics entries, on success.
function handle:get_scan_metrics(options, port) end

--- Direction options of `h:get_scan_metrics`, matched as keyword options; exactly one
--- direction must be selected.
---@alias kyi.scan_direction
---| "single_port_tcp_in" # Inbound TCP (direction flag 1).
---| "single_port_tcp_out" # Outbound TCP (direction flag 2).
---| string # A leading part; one that selects both directions is refused.

--- Metrics of one port, from `h:get_scan_metrics()`: the metric values at indices 1 to
--- 10 (what they count is the engine's), and two named fields.
---@class kyi.scan_metrics_entry
---@field [integer] integer Metric value, signed 64-bit.
---@field dst_port integer Destination port.
---@field flags integer Flags of the entry.

--- Hands the engine its scan port limits: two sets of ports, of any size, and two
--- option flags. What they make the engine do is the engine's.
---
--- Returns `true`, or `nil` and the error text (also when the module has no memory for
--- the record).
---
--- Errors: the argument error when an argument is not a table (each is checked when it
--- is reached) or a port is not a number; nothing is sent then.
---
--- Example:
--- ```lua
--- assert(h:set_scan_limit_ports({ 22, 80, 443 }, { 3389 }, { "all" }))
--- ```
---@param first integer[] Ports of the first set.
---@param second integer[] Ports of the second set.
---@param options kyi.scan_limit_option[] Option flags, matched as keyword options.
---@return true|nil ok `true` on success.
---@return string? err The error text on failure.
function handle:set_scan_limit_ports(first, second, options) end

--- Options of `h:set_scan_limit_ports`, matched as keyword options; `"clear"` is tried
--- first, so an option that selects both (the empty string) sets `"clear"` only.
---@alias kyi.scan_limit_option
---| "clear" # Flag 1.
---| "all" # Flag 2.
---| string # A leading part of a keyword.

--[[@section BLP
The engine library's failure-count protection of the driver (BLP): its settings, the
failure count and the driver status. These functions need no handle and raise nothing.
Except `kyi.blp_query_driver_status`, they return an ok flag, the value where they read
one, and a message: `""` on success, otherwise the library's error text, which is
`"Not implemented"` when the library gives none.
]]

--- Reads one BLP setting by name (matched exactly, case included).
---
--- Returns `true`, the value and `""`; `false`, 0 and `"Invalid key"` for another name;
--- or `false`, the value as the library left it (0 when untouched) and the library's
--- error text.
---
--- Example:
--- ```lua
--- local ok, threshold, msg = kyi.blp_get_config("BLPFailureCountThreshold")
--- ```
---@param name kyi.blp_setting The setting.
---@return boolean ok `true` on success.
---@return integer value The setting's value, signed 32-bit.
---@return string msg `""` on success, else the message.
function kyi.blp_get_config(name) end

--- Writes one BLP setting by name (matched exactly, case included), as a signed 64-bit
--- value. Which values the library accepts is its own.
---
--- Returns `true` and `""`; `false` and `"Invalid key"` for another name (nothing is
--- written); or `false` and the library's error text.
---
--- Example:
--- ```lua
--- local ok, msg = kyi.blp_set_config("BLPAutoResetSecond", 3600)
--- ```
---@param name kyi.blp_setting The setting.
---@param value? integer The value; a numeric string is converted; anything else is 0.
---@return boolean ok `true` on success.
---@return string msg `""` on success, else the message.
function kyi.blp_set_config(name, value) end

--- Names of the BLP settings.
---@alias kyi.blp_setting
---| "BLPEnabled" # Enable switch.
---| "BLPFailureCountThreshold" # Threshold for the failure count.
---| "BLPAutoResetSecond" # Automatic reset period, in seconds.
---| "StatusCode" # Status code.

--- Fetches the driver's status text, in the library's words.
---
--- Returns two strings, the status text and an info line of the form
--- `BlpQueryDriverStatus return: 1, bufferLength: 64`; or `nil` and the library's error
--- text, or `nil` and `"malloc failed"`.
---
--- Example:
--- ```lua
--- local status, info = kyi.blp_query_driver_status()
--- print(status or ("no status: " .. info))
--- ```
---@return string|nil status The status text.
---@return string info The info line, or the message on failure.
function kyi.blp_query_driver_status() end

--- Sets the failure count back to 0.
---
--- Returns `true` and `""`, or `false` and the library's error text.
---
--- Example:
--- ```lua
--- local ok, msg = kyi.blp_reset_failure_count()
--- ```
---@return boolean ok `true` on success.
---@return string msg `""` on success, else the message.
function kyi.blp_reset_failure_count() end

--- Reads the failure count.
---
--- Returns `true`, the count and `""`; or `false`, the value as the library left it (0
--- when untouched) and the library's error text.
---
--- Example:
--- ```lua
--- local ok, count = kyi.blp_get_failure_count()
--- if ok then print("driver failures: " .. count) end
--- ```
---@return boolean ok `true` on success.
---@return integer count The failure count, signed 32-bit.
---@return string msg `""` on success, else the message.
function kyi.blp_get_failure_count() end

--- Adds one failure to the failure count.
---
--- Returns `true` and `""`, or `false` and the library's error text.
---
--- Example:
--- ```lua
--- local ok, msg = kyi.blp_add_failure_count()
--- ```
---@return boolean ok `true` on success.
---@return string msg `""` on success, else the message.
function kyi.blp_add_failure_count() end

--- Switches the protection on or off (writes `BLPEnabled` with 1 or 0).
---
--- Returns `true` and `""`, or `false` and the library's error text.
---
--- Example:
--- ```lua
--- local ok, msg = kyi.blp_set_enable(true)
--- ```
---@param on? any Lua truth: `nil`, `false` and no argument switch off; anything else, 0 and `""` included, switches on.
---@return boolean ok `true` on success.
---@return string msg `""` on success, else the message.
function kyi.blp_set_enable(on) end

return kyi
