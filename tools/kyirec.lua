-- kyirec: looks at session files of the recording engine library.
--
--   lua5.2 tools/kyirec.lua show [--bytes] FILE   one line per call: sequence, name,
--                                                 handle, result, bytes in and out;
--                                                 --bytes adds hex dumps of the records
--   lua5.2 tools/kyirec.lua check FILE            checks the file and says where it is
--                                                 broken (exit status 1 then)
--
-- The file is read by the loader of the replay (kyisim.session, sim/replay.cpp), so that
-- check and kyisim.replay give the same verdict with the same message; kyisim.so must be
-- on package.cpath (LUA_CPATH="build/lua/?.so;;"). The format is described in
-- docs/recording.md.

local function usage()
  io.stderr:write("usage: lua5.2 tools/kyirec.lua show [--bytes] FILE | check FILE\n")
  os.exit(2)
end

local ok, sim = pcall(require, "kyisim")
if not ok then
  io.stderr:write("kyirec: kyisim.so is not on package.cpath (LUA_CPATH=\"build/lua/?.so;;\")\n")
  os.exit(2)
end

-- Opens a session; on a broken one prints the loader's message (FILE:LINE: what) to out
-- and returns nil.
local function open(path, out)
  local s, what, line = sim.session(path)
  if s then return s end
  out:write(line > 0 and ("%s:%d: %s\n"):format(path, line, what) or ("%s: %s\n"):format(path, what))
end

-- ---- show ----

local function bytes_of(t)
  local n = 0
  for _, v in pairs(t or {}) do
    if type(v) == "string" then n = n + #v end
  end
  return n
end

-- Rows of 16 bytes; a stretch of zero rows is shown as one "*" (a run of zeros of
-- format version 2 may be large).
local function dump(label, b)
  print(("        %s (%d bytes)"):format(label, #b))
  local off, skipped = 0, false
  while off < #b do
    local row = b:sub(off + 1, off + 16)
    if row:find("[^\0]") or off == 0 then
      print(("          %04x  %s"):format(off, (row:gsub(".", function(c) return ("%02x "):format(c:byte()) end))))
      skipped = false
      off = off + 16
    else
      if not skipped then print("          *") end
      skipped = true
      local next = b:find("[^\0]", off + 1)
      off = next and (next - 1) - (next - 1) % 16 or #b
    end
  end
end

local function sorted_keys(t)
  local keys = {}
  for k in pairs(t) do keys[#keys + 1] = k end
  table.sort(keys)
  return keys
end

local function show(path, with_bytes)
  local s = open(path, io.stderr)
  if not s then return false end
  local info = s:info()
  print(("session of %s, started %s, secrets %s"):format(info.engine, info.start,
    info.secrets))
  for i = 1, info.calls do
    local e = s:entry(i)
    print(("%6d  %-30s %-5s ret=%-6s in=%-6d out=%d"):format(e.seq, e.call,
      e.h and ("h=" .. e.h) or "", tostring(e.ret == nil and "-" or e.ret), bytes_of(e["in"]),
      bytes_of(e.out) + bytes_of(e.ptr)))
    if with_bytes then
      for _, part in ipairs({ "in", "out", "ptr" }) do
        local t = e[part] or {}
        for _, k in ipairs(sorted_keys(t)) do
          if type(t[k]) == "string" and #t[k] > 0 then dump(part .. "." .. k, t[k]) end
        end
      end
    end
  end
  if info.ended then print(("        (recording ended: %s)"):format(info.ended)) end
  if info.cut then print(("        (%s:%d: %s)"):format(path, info.cut, info.cut_text)) end
  return true
end

-- ---- check ----

local function check(path)
  local s = open(path, io.stdout)
  if not s then return false end
  local info = s:info()
  print(("%s: ok, %d calls%s"):format(path, info.calls,
    info.ended and (", ended at " .. info.ended) or ""))
  if info.cut then print(("%s:%d: %s"):format(path, info.cut, info.cut_text)) end
  return true
end

local cmd = arg[1]
if cmd == "show" and arg[2] == "--bytes" and arg[3] then
  os.exit(show(arg[3], true) and 0 or 1)
elseif cmd == "show" and arg[2] then
  os.exit(show(arg[2], false) and 0 or 1)
elseif cmd == "check" and arg[2] then
  os.exit(check(arg[2]) and 0 or 1)
end
usage()
