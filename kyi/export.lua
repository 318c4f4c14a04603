-- kyi.export: the engine's state in the formats that fleets collect. Pure Lua over the
-- module's own results, for Lua 5.1, LuaJIT, 5.2, 5.3 and 5.4:
--
--   export.metrics(h [, opts])        the Prometheus text exposition format, 0.0.4
--   export.write_textfile(path, text) replaces a file atomically (for a textfile collector)
--   export.log_record(h, record, ...) one log record as one JSON line (lua-cjson)
--
-- The module table of kyi is left as it is. Between calls this module keeps only texts
-- it has made before (digit groups, the escaped heads of samples), to make them once,
-- and the list that held the last text's pieces, to fill it again.
local M = {}

local byte, find, format, gsub, sub = string.byte, string.find, string.format, string.gsub, string.sub
local concat, sort = table.concat, table.sort
local huge = math.huge
local next = next

local DEFAULT_PREFIX = "kyi_"

---------------------------------------------------------------------------------------
-- Texts

-- s itself when it is valid UTF-8; otherwise s with every byte that does not belong to
-- a well-formed sequence written as the four characters \xNN. Prometheus refuses a
-- scrape whose label values are not UTF-8, and a JSON line with such bytes is not JSON:
-- the engine's names and notes are its own bytes, so they are made text this way.
local function utf8_text(s)
  if not find(s, "[\128-\255]") then return s end
  local out, from, i, n = nil, 1, 1, #s
  while i <= n do
    local c = byte(s, i)
    local len = c < 0x80 and 1 or (c >= 0xC2 and c <= 0xDF) and 2
      or (c >= 0xE0 and c <= 0xEF) and 3 or (c >= 0xF0 and c <= 0xF4) and 4 or 0
    local ok = len > 0 and i + len - 1 <= n
    if ok and len > 1 then
      -- the second byte's range excludes overlong forms, surrogates and code points
      -- past U+10FFFF
      local lo, hi = 0x80, 0xBF
      if c == 0xE0 then lo = 0xA0 elseif c == 0xED then hi = 0x9F
      elseif c == 0xF0 then lo = 0x90 elseif c == 0xF4 then hi = 0x8F end
      local c2 = byte(s, i + 1)
      ok = c2 >= lo and c2 <= hi
      for j = i + 2, i + len - 1 do
        local cj = byte(s, j)
        if cj < 0x80 or cj > 0xBF then ok = false end
      end
    end
    if ok then
      i = i + len
    else
      out = out or {}
      out[#out + 1] = sub(s, from, i - 1)
      out[#out + 1] = format("\\x%02x", c)
      i = i + 1
      from = i
    end
  end
  if not out then return s end
  out[#out + 1] = sub(s, from)
  return concat(out)
end

local LABEL_ESCAPES = { ["\\"] = "\\\\", ['"'] = '\\"', ["\n"] = "\\n" }

-- A label value as the format writes it between its double quotes.
local function label_value(s)
  if not find(s, '[\\"\n\128-\255]') then return s end
  return (gsub(utf8_text(s), '[\\"\n]', LABEL_ESCAPES))
end

-- A sample value. Integers are written exactly: a 5.3/5.4 integer as it is, a double
-- that holds an integer up to 2^64 through %.0f, which prints a double's exact value;
-- so a counter reads the number the module handed over.
local integer_type = math.type   -- nil before 5.3, where every number is a double
local function number(v)
  if integer_type and integer_type(v) == "integer" then return format("%d", v) end
  if v ~= v then return "NaN" end
  if v == huge then return "+Inf" end
  if v == -huge then return "-Inf" end
  if v % 1 == 0 and v <= 18446744073709551616 and v >= -18446744073709551616 then
    return format("%.0f", v)
  end
  return format("%.17g", v)
end

---------------------------------------------------------------------------------------
-- Metrics

-- Label names the families use themselves; a constant label may not take them.
local OWN_LABELS = { name = true, pool = true, type = true, call = true, status = true }

-- The constant labels of opts.labels as the text that opens every label set ("" or
-- 'a="x",b="y",', sorted by name), checked as the format requires.
local function constant_labels(labels)
  if labels == nil then return "" end
  if type(labels) ~= "table" then error("kyi.export: opts.labels must be a table", 3) end
  local names = {}
  for k, v in pairs(labels) do
    if type(k) ~= "string" or not find(k, "^[%a_][%w_]*$") or find(k, "^__") then
      error(format("kyi.export: invalid label name %q", tostring(k)), 3)
    end
    if OWN_LABELS[k] then error(format("kyi.export: label name %q is the export's own", k), 3) end
    if type(v) ~= "string" and type(v) ~= "number" then
      error(format("kyi.export: label %q must be a string or a number", k), 3)
    end
    names[#names + 1] = k
  end
  sort(names)
  local parts = {}
  for i, k in ipairs(names) do
    local v = labels[k]
    parts[i] = k .. '="' .. label_value(type(v) == "number" and number(v) or v) .. '",'
  end
  return concat(parts)
end

local function check_prefix(prefix)
  if prefix == nil then return DEFAULT_PREFIX end
  if type(prefix) ~= "string" or (prefix ~= "" and not find(prefix, "^[%a_:][%w_:]*$")) then
    error(format("kyi.export: invalid metric name prefix %q", tostring(prefix)), 3)
  end
  return prefix
end

-- Decimal texts of 0 to 999, plain and with three digits, made at the first call. A
-- sample's line is joined from its head and the texts of its number's groups of three
-- digits in one concatenation, the only string made for the sample (a string.format
-- call, or a string for the number alone, would cost more than all the rest); a number
-- below 1000 is not even joined (see labelled).
local D, D3
local function make_digits()
  D, D3 = {}, {}
  for i = 0, 999 do
    D[i] = format("%d", i)
    D3[i] = format("%03d", i)
  end
end

-- head .. the value: integers from 0 to 10^15 (exact in a double, whatever the Lua) by
-- their digit groups, everything else through number().
local function line(head, v)
  local s = D[v]   -- nil for anything but the integers 0 to 999
  if s then return head .. s end
  if not (v >= 1000 and v < 1e15 and v % 1 == 0) then return head .. number(v) end
  local r1 = v % 1000
  v = (v - r1) / 1000
  if v < 1000 then return head .. D[v] .. D3[r1] end
  local r2 = v % 1000
  v = (v - r2) / 1000
  if v < 1000 then return head .. D[v] .. D3[r2] .. D3[r1] end
  local r3 = v % 1000
  v = (v - r3) / 1000
  if v < 1000 then return head .. D[v] .. D3[r3] .. D3[r2] .. D3[r1] end
  local r4 = v % 1000
  v = (v - r4) / 1000
  return head .. D[v] .. D3[r4] .. D3[r3] .. D3[r2] .. D3[r1]
end

-- For each family's opening (name{<constant labels>label="), the text up to a sample's
-- number for each label value seen before: a newline (which ends the line before), the
-- opening, the escaped value, its quote and brace and a space. The engine's counter and
-- pool names are the same from one call to the next, so each is escaped and joined
-- once. Emptied when it holds more than CACHE_MAX texts, so that an engine whose names
-- keep changing cannot make it grow.
local CACHE_MAX = 8192
local heads, heads_n = {}, 0
local function new_head(open, value)
  if heads_n >= CACHE_MAX then heads, heads_n = {}, 0 end
  local t = heads[open]
  if not t then t = {}; heads[open] = t end
  local head = "\n" .. open .. label_value(value) .. '"} '
  t[value] = head
  heads_n = heads_n + 1
  return head
end

-- The text is collected as pieces in one list (out, its length in out.n) and joined
-- once at the end. Each line but the first begins with its newline and the text gets
-- its last one when joined, so that a sample is its head and its number.
local function family(out, name, kind, help)
  local n = out.n
  out[n + 1] = (n == 0 and "# HELP " or "\n# HELP ") .. name .. " " .. help .. "\n# TYPE " .. name .. " " .. kind
  out.n = n + 1
end

-- A sample without labels of its own: name, the constant labels if any, the number.
local function single(out, name, const, v)
  local n = out.n
  out[n + 1] = line(const ~= "" and "\n" .. name .. "{" .. sub(const, 1, -2) .. "} " or "\n" .. name .. " ", v)
  out.n = n + 1
end

-- The samples name{<constant labels>label="key"} value of a family, one for each key
-- of t: the value t[key], or t[key][field] where field is given (left out where
-- absent). This loop is nearly the export's whole cost, so line() is written out in it
-- for the integers below 10^9: a call would cost a fifth of a sample.
local function labelled(out, name, const, label, t, field)
  local open = name .. "{" .. const .. label .. '="'
  local known = heads[open] or {}
  local n = out.n
  local D, D3 = D, D3
  for key, v in next, t do
    if field then v = v[field] end
    if v ~= nil then
      local head = known[key] or new_head(open, key)
      local s = D[v]   -- nil for anything but the integers 0 to 999
      if s then
        -- two pieces cost less than a line made of them
        out[n + 1], out[n + 2] = head, s
        n = n + 2
      else
        n = n + 1
        if v < 1e9 and v >= 1000 then
          local r1 = v % 1000
          local g1, q = D3[r1], (v - r1) / 1000   -- no g1 where v holds a fraction
          s = D[q]
          if not g1 then
            out[n] = line(head, v)
          elseif s then
            out[n] = head .. s .. g1
          else
            local r2 = q % 1000
            out[n] = head .. D[(q - r2) / 1000] .. D3[r2] .. g1
          end
        else
          out[n] = line(head, v)
        end
      end
    end
  end
  out.n = n
end

-- The pool fields as gauge families, in the order written; alloc_failures follows as a
-- counter. Samples of a family come in the order of the module's tables.
local POOL_GAUGES = {
  { "total_bytes", "memory_pool_total_bytes", "Total bytes of the engine's memory pool." },
  { "buffers", "memory_pool_buffers", "Buffers of the engine's memory pool." },
  { "total_buffers", "memory_pool_total_buffers", "Total buffers of the engine's memory pool." },
  { "bytes_per_buf", "memory_pool_bytes_per_buffer",
    "Bytes per buffer of the engine's memory pool (pools that give a size)." },
}

local function stats_families(out, p, const, m)
  if next(m.stats) ~= nil then
    local fam = p .. "stats_total"
    family(out, fam, "counter", "The engine's counters, by the name get_metrics gives them.")
    labelled(out, fam, const, "name", m.stats)
  end
  local pools = m.memory_stats
  if next(pools) == nil then return end
  for _, g in ipairs(POOL_GAUGES) do
    local field, fam = g[1], p .. g[2]
    for _, pool in pairs(pools) do
      if pool[field] ~= nil then
        family(out, fam, "gauge", g[3])
        labelled(out, fam, const, "pool", pools, field)
        break
      end
    end
  end
  local fam = p .. "memory_pool_alloc_failures_total"
  family(out, fam, "counter", "Allocation failures of the engine's memory pool.")
  labelled(out, fam, const, "pool", pools, "alloc_failures")
end

-- The list of the last text's pieces, kept for the next call's: growing a list anew
-- costs a call some 3 per cent. Taken while a call uses it (so that a call made inside
-- one, from a finalizer say, or after one that raised, gets a list of its own); not
-- kept past SPARE_MAX pieces. Until then it holds the last text's lines.
local SPARE_MAX = 8192
local spare

--- The engine's state as the text of the Prometheus text exposition format, 0.0.4.
-- opts: prefix (metric name prefix, default "kyi_"), labels (constant labels added to
-- every sample), detail (true: get_metrics(true), the engine's detail counters too).
-- Returns the text and a list of the calls that failed, as "call: message" (empty when
-- none did); each call also shows as <prefix>export_up{call="..."} 1 or 0.
function M.metrics(h, opts)
  opts = opts or {}
  if type(opts) ~= "table" then error("kyi.export: opts must be a table", 2) end
  local p = check_prefix(opts.prefix)
  if not D then make_digits() end
  local const = constant_labels(opts.labels)
  local kyi = require "kyi"
  local out, up, failed = spare or {}, {}, {}
  spare = nil
  out.n = 0
  local function result(call, ok, msg)
    up[call] = ok and 1 or 0
    if not ok then failed[#failed + 1] = call .. ": " .. tostring(msg) end
  end

  local m = h:get_metrics(opts.detail == true)
  result("get_metrics", m.error_code == nil, m.error_code and ("error_code " .. tostring(m.error_code)))
  if m.error_code == nil then stats_families(out, p, const, m) end

  local ok, msg, counts = h:get_udso()
  result("get_udso", ok, msg)
  if ok then
    local fam = p .. "suspicious_objects"
    family(out, fam, "gauge", "Suspicious objects the engine holds, by type.")
    labelled(out, fam, const, "type", counts)
  end

  local count
  ok, count, msg = kyi.blp_get_failure_count()
  result("blp_get_failure_count", ok, msg)
  if ok then
    local fam = p .. "driver_failures"
    family(out, fam, "gauge", "The driver failure count of the failure-count protection.")
    single(out, fam, const, count)
  end

  local status, info = kyi.blp_query_driver_status()
  result("blp_query_driver_status", status ~= nil, info)
  if status then
    local fam = p .. "driver_status_info"
    family(out, fam, "gauge", "The driver's status text, as a label; the value is always 1.")
    labelled(out, fam, const, "status", { [status] = 1 })
  end

  local fam = p .. "export_up"
  family(out, fam, "gauge", "1 when the export's call to the engine succeeded, 0 when it failed.")
  labelled(out, fam, const, "call", up)
  out[out.n + 1] = "\n"
  local text = concat(out, "", 1, out.n + 1)
  if out.n <= SPARE_MAX then spare = out end
  return text, failed
end

---------------------------------------------------------------------------------------
-- Textfile

-- 16 hexadecimal digits nobody else can guess, for the temporary file's name: another
-- user who may write in the folder cannot have put a link there under that name.
local function random_suffix()
  local f = io.open("/dev/urandom", "rb")
  local bytes = f and f:read(8)
  if f then f:close() end
  if not bytes or #bytes ~= 8 then return nil end
  return (gsub(bytes, ".", function(c) return format("%02x", byte(c)) end))
end

-- The argument in single quotes for the shell: nothing inside them is special but the
-- quote itself.
local function shell_quote(s)
  return "'" .. gsub(s, "'", "'\\''") .. "'"
end

-- os.execute's success, as 5.1 (a status number) and 5.2 on (true or nil) report it.
local function executed(a, _, code)
  if type(a) == "number" then return a == 0 end
  return a == true and (code == nil or code == 0)
end

--- Writes text to path so that a reader sees the old file or the whole new one: a
-- temporary file in the same folder (.<name>.<random>.tmp, which no *.prom glob takes),
-- flushed and closed, given mode 0644, then renamed over path. Returns true, or nil and
-- a message; the temporary file is removed on failure.
function M.write_textfile(path, text)
  if type(path) ~= "string" or path == "" then return nil, "kyi.export: path must be a non-empty string" end
  if type(text) ~= "string" then return nil, "kyi.export: text must be a string" end
  -- the C library and the shell see a path only up to its first zero byte
  if find(path, "\0", 1, true) then return nil, "kyi.export: path holds a zero byte" end
  local dir, name = path:match("^(.*/)([^/]+)$")
  if not dir then
    if find(path, "/", 1, true) then return nil, "kyi.export: path names no file: " .. path end
    dir, name = "", path
  end
  if name == "." or name == ".." then return nil, "kyi.export: path names no file: " .. path end
  local suffix = random_suffix()
  if not suffix then return nil, "kyi.export: cannot read /dev/urandom" end
  local tmp = dir .. "." .. name .. "." .. suffix .. ".tmp"
  local f, err = io.open(tmp, "wb")
  if not f then return nil, "kyi.export: " .. tostring(err) end
  local ok, werr = f:write(text)
  if ok then ok, werr = f:flush() end
  local closed, cerr = f:close()
  if ok and not closed then ok, werr = nil, cerr end
  if ok then
    -- io.open creates the file with the process's umask; a collector running as
    -- another user needs 0644 whatever that is. Lua has no chmod of its own.
    if not executed(os.execute("chmod 0644 -- " .. shell_quote(tmp))) then
      ok, werr = nil, "cannot set mode 0644 on " .. tmp
    end
  end
  if ok then ok, werr = os.rename(tmp, path) end
  if not ok then
    os.remove(tmp)
    return nil, "kyi.export: " .. tostring(werr)
  end
  return true
end

---------------------------------------------------------------------------------------
-- Log records

local json   -- a lua-cjson instance of this module's own, made at the first record

local function encoder()
  if not json then
    local found, cjson = pcall(require, "cjson")
    if not found then return nil end
    json = cjson.new()
  end
  return json
end

local BLOCKS = 5

--- One log record of h:get_log() as one JSON object on one line (no newline inside):
-- pass all of get_log's results, export.log_record(h, h:get_log()). The fields of
-- h:logparse under their own names (the addresses as text), "time" (when the record
-- was taken, UTC, RFC 3339), "value" (get_log's 32-bit value), "data_length" and
-- "block_lengths" (the bytes of the data part and of data blocks 1 to 5 that came
-- with the record, 0 where none came). Returns the line, or nil and why not (get_log's
-- error text when it failed, logparse's message for a record it refuses).
function M.log_record(h, record, data, ...)
  if record == nil then return nil, data end
  local msg, entries = h:logparse(record)
  if msg ~= nil then return nil, msg end
  local enc = encoder()
  if not enc then return nil, "kyi.export: lua-cjson (require \"cjson\") is not installed" end
  local obj = entries[1]
  obj.note = utf8_text(obj.note)
  obj.time = os.date("!%Y-%m-%dT%H:%M:%SZ")
  obj.data_length = data and #data or 0
  local lengths = {}
  for i = 1, BLOCKS do
    local b = select(i, ...)
    lengths[i] = type(b) == "string" and #b or 0
  end
  obj.block_lengths = lengths
  obj.value = select(BLOCKS + 2, ...)
  return enc.encode(obj)
end

return M
