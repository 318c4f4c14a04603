-- kyirec: looks at session files of the recording engine library.
--
--   lua5.2 tools/kyirec.lua show [--bytes] FILE   one line per call: sequence, name,
--                                                 handle, result, bytes in and out;
--                                                 --bytes adds hex dumps of the records
--   lua5.2 tools/kyirec.lua check FILE            checks the file and says where it is
--                                                 broken (exit status 1 then)
--
-- The format is described in docs/recording.md.

-- The engine calls a session may hold (the recorder's table in record/session.h).
local CALLS = {}
for name in ([[
  kyi_open kyi_open_null kyi_open_posix kyi_open_guest kyi_close kyi_get_error
  kyi_default_get_error kyi_get_version tb_get_filter_var_defs kyi_ioctl kyi_load_config
  kyi_list_config kyi_clear_config kyi_set_table kyi_get_table kyi_set_var kyi_get_var
  kyi_set_trace_config kyi_get_trace_config kyi_set_tz kyi_set_vcuuid kyi_create_nsxt_filter
  kyi_run_maintenance kyi_driver_available kyi_agent_life_info kyi_vm_offline
  kyi_cluster_update kyi_cluster_remove kyi_ifconfig kyi_set_application_isolation
  kyi_log_available kyi_get_log kyi_flush_logs kyi_revoke_getlog kyi_wrs_rate kyi_wrs_getpage
  kyi_wrs_setpage kyi_get_ssl_request kyi_ssl_response kyi_ssl_master_secret
  kyi_set_ssl_app_ctrl kyi_get_ssl_app_ctrl kyi_get_conntrack_metrics kyi_get_stats
  tb_iter_stats tb_iter_memory_stats kyi_set_udso kyi_get_udso kyi_set_file_hash
  kyi_set_scan_monitoring kyi_get_scan_metrics kyi_set_scan_limit_ports BlpGetDriverData
  BlpSetDriverData BlpAddFailureCountFile BlpQueryDriverStatus
]]):gmatch("%S+") do CALLS[name] = true end

-- ---- JSON, as the recorder writes it (objects, arrays, strings, integers, null) ----

local NULL = setmetatable({}, { __tostring = function() return "null" end })

local function decode(s)
  local pos = 1
  local function fail(why) error({ why = why .. " at column " .. pos }, 0) end
  local function space() pos = s:find("[^ \t\r]", pos) or #s + 1 end
  local value
  local function str()
    local out, i = {}, pos + 1
    while true do
      local c = s:sub(i, i)
      if c == "" then fail("unterminated string") end
      if c == '"' then break end
      if c == "\\" then
        local e = s:sub(i + 1, i + 1)
        local simple = { ['"'] = '"', ["\\"] = "\\", ["/"] = "/", b = "\b", f = "\f", n = "\n", r = "\r", t = "\t" }
        if simple[e] then out[#out + 1] = simple[e]; i = i + 2
        elseif e == "u" and s:sub(i + 2, i + 5):match("^%x%x%x%x$") then
          local u = tonumber(s:sub(i + 2, i + 5), 16)
          out[#out + 1] = u < 256 and string.char(u) or "?"
          i = i + 6
        else pos = i; fail("bad escape") end
      else
        out[#out + 1] = c
        i = i + 1
      end
    end
    pos = i + 1
    return table.concat(out)
  end
  function value(depth)
    if depth > 8 then fail("nested too deeply") end
    space()
    local c = s:sub(pos, pos)
    if c == '"' then return str() end
    if c == "{" or c == "[" then
      local close, t = c == "{" and "}" or "]", {}
      pos = pos + 1
      space()
      if s:sub(pos, pos) == close then pos = pos + 1; return t end
      while true do
        if close == "}" then
          space()
          if s:sub(pos, pos) ~= '"' then fail("a key was expected") end
          local k = str()
          space()
          if s:sub(pos, pos) ~= ":" then fail("':' was expected") end
          pos = pos + 1
          t[k] = value(depth + 1)
        else
          t[#t + 1] = value(depth + 1)
        end
        space()
        local d = s:sub(pos, pos)
        pos = pos + 1
        if d == close then return t end
        if d ~= "," then pos = pos - 1; fail("',' or '" .. close .. "' was expected") end
      end
    end
    for word, v in pairs({ null = NULL, ["true"] = true, ["false"] = false }) do
      if s:sub(pos, pos + #word - 1) == word then pos = pos + #word; return v end
    end
    local n = s:match("^%-?%d+", pos)
    if not n then fail("a value was expected") end
    if s:sub(pos + #n, pos + #n):match("[%.eE]") then fail("numbers are integers") end
    pos = pos + #n
    return tonumber(n)
  end
  local ok, v = pcall(value, 0)
  if not ok then return nil, type(v) == "table" and v.why or tostring(v) end
  space()
  if pos <= #s then return nil, "bytes after the object at column " .. pos end
  return v
end

-- ---- checks ----

-- Every hex string under in/out/ptr (and in the callbacks' names): lowercase, even.
local function check_hex(entry)
  local function one(where, v)
    if type(v) ~= "string" then return nil end
    if #v % 2 ~= 0 then return ("odd number of hex digits in %s"):format(where) end
    local bad = v:find("[^0-9a-f]")
    if bad then return ("bad hex in %s at byte %d"):format(where, math.floor((bad - 1) / 2)) end
  end
  for _, part in ipairs({ "in", "out", "ptr" }) do
    if entry[part] ~= nil and type(entry[part]) ~= "table" then return part .. " is not an object" end
    for k, v in pairs(entry[part] or {}) do
      local why = one(part .. "." .. k, v)
      if why then return why end
      if k == "defs" and type(v) == "table" then
        for i, d in ipairs(v) do
          why = one(("ptr.defs[%d].entry"):format(i), d.entry) or one(("ptr.defs[%d].name"):format(i), d.name)
          if why then return why end
        end
      end
    end
  end
end

local function check_entry(e, seq)
  if type(e) ~= "table" then return "not an object" end
  if e["end"] then return nil, true end
  if e.seq ~= seq then return ("sequence number %s, expected %d"):format(tostring(e.seq), seq) end
  if type(e.call) ~= "string" then return "no call name" end
  if not CALLS[e.call] then return ("unknown call '%s'"):format(e.call) end
  if e.args ~= nil and type(e.args) ~= "table" then return "args is not an object" end
  for k, v in pairs(e.args or {}) do
    if type(v) ~= "number" then return ("argument %s is not an integer"):format(k) end
  end
  return check_hex(e)
end

-- Reads a session: calls fn(line number, header, true) and fn(line number, entry) for
-- each entry; returns the header, a list of problems {line, text}, the entries counted
-- and the end line (or false).
local function read_session(path, fn)
  local f, err = io.open(path, "rb")
  if not f then return nil, { { 0, err } } end
  local text = f:read("*a")
  f:close()
  local problems, header, seq, ended = {}, nil, 0, false
  local n = 0
  for line, nl in text:gmatch("([^\n]*)(\n?)") do
    if line == "" and nl == "" then break end
    n = n + 1
    local function problem(why) problems[#problems + 1] = { n, why } end
    local v, why = decode(line)
    if nl == "" then
      problem("truncated last line (no end of line)")
    elseif not v then
      problem("not JSON: " .. why)
    elseif n == 1 then
      if v.format ~= "kyi-session" or v.version ~= 1 then problem("not a kyi session, version 1")
      else
        header = v
        if fn then fn(n, v, true) end
      end
    elseif ended then
      problem("entry after the end of the session")
    else
      seq = seq + 1
      local bad, is_end = check_entry(v, seq)
      if bad then problem(bad)
      elseif is_end then ended = v
      elseif fn then fn(n, v) end
    end
  end
  if n == 0 then problems[#problems + 1] = { 0, "empty file" } end
  return header, problems, seq, ended
end

-- ---- show ----

local function bytes_of(t)
  local n = 0
  for _, v in pairs(t or {}) do
    if type(v) == "string" then n = n + math.floor(#v / 2) end
  end
  return n
end

local function dump(label, hex)
  print(("        %s (%d bytes)"):format(label, math.floor(#hex / 2)))
  for off = 0, math.floor(#hex / 2) - 1, 16 do
    local row = hex:sub(off * 2 + 1, off * 2 + 32):gsub("%x%x", "%0 ")
    print(("          %04x  %s"):format(off, row))
  end
end

local function sorted_keys(t)
  local keys = {}
  for k in pairs(t) do keys[#keys + 1] = k end
  table.sort(keys)
  return keys
end

local function show(path, with_bytes)
  local _, problems, _, ended = read_session(path, function(_, e, is_header)
    if is_header then
      print(("session of %s, started %s, secrets %s"):format(tostring(e.engine), tostring(e.start),
        tostring(e.secrets)))
      return
    end
    local ret = e.ret == nil and "-" or tostring(e.ret)
    print(("%6d  %-30s %-5s ret=%-6s in=%-6d out=%d"):format(e.seq, e.call,
      e.h and ("h=" .. e.h) or "", ret, bytes_of(e["in"]), bytes_of(e.out) + bytes_of(e.ptr)))
    if with_bytes then
      for _, part in ipairs({ "in", "out", "ptr" }) do
        local t = e[part] or {}
        for _, k in ipairs(sorted_keys(t)) do
          if type(t[k]) == "string" and #t[k] > 0 then dump(part .. "." .. k, t[k]) end
        end
      end
    end
  end)
  if ended then print(("        (recording ended: %s)"):format(tostring(ended["end"]))) end
  for _, p in ipairs(problems) do io.stderr:write(("%s:%d: %s\n"):format(path, p[1], p[2])) end
  return #problems == 0
end

local function check(path)
  local _, problems, calls, ended = read_session(path)
  if #problems == 0 then
    print(("%s: ok, %d calls%s"):format(path, calls - (ended and 1 or 0),
      ended and (", ended at " .. tostring(ended["end"])) or ""))
    return true
  end
  for i, p in ipairs(problems) do
    if i > 20 then print(("%s: %d more problems"):format(path, #problems - 20)); break end
    print(("%s:%d: %s"):format(path, p[1], p[2]))
  end
  return false
end

local cmd = arg[1]
if cmd == "show" and arg[2] == "--bytes" and arg[3] then
  os.exit(show(arg[3], true) and 0 or 1)
elseif cmd == "show" and arg[2] then
  os.exit(show(arg[2], false) and 0 or 1)
elseif cmd == "check" and arg[2] then
  os.exit(check(arg[2]) and 0 or 1)
end
io.stderr:write("usage: lua5.2 tools/kyirec.lua show [--bytes] FILE | check FILE\n")
os.exit(2)
