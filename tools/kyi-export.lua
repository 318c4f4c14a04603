-- kyi-export: the engine's counters as a textfile for a Prometheus textfile collector,
-- and its log records as JSON lines, through kyi.export.
--
--   lua5.2 tools/kyi-export.lua --textfile PATH (--interval SECONDS | --once)
--   lua5.2 tools/kyi-export.lua --logs (--interval SECONDS | --once)
--   lua5.2 tools/kyi-export.lua --help
--
-- Both jobs can be given together; each round does them in that order. The engine is
-- the libkyi.so beside the kyi.so that Lua finds: the real engine library, or the
-- simulated one of a build tree (LUA_CPATH="$PWD/build/lua/?.so;;").
-- Exit status: 0 done, 1 a failure that stopped it, 2 bad options.

-- Run from a source tree, the tree's kyi/export.lua comes first.
local tree = arg and arg[0] and (arg[0]:match("^(.*)/tools/[^/]+$")
  or (arg[0]:match("^tools/[^/]+$") and "."))
if tree then package.path = tree .. "/?.lua;" .. package.path end

local unpack = table.unpack or unpack
local NAME = "kyi-export"
local MAX_RECORDS = 100000   -- log records per round: an engine that never runs dry
                             -- cannot keep a round from ending

local USAGE = [[
usage: kyi-export.lua --textfile PATH (--interval SECONDS | --once)
       kyi-export.lua --logs (--interval SECONDS | --once)
       kyi-export.lua --help

  --textfile PATH      write the engine's metrics to PATH (Prometheus text format,
                       replaced atomically, mode 0644), for a textfile collector
  --logs               drain the engine's log queue to standard output, one JSON
                       object per line, flushed after each
  --interval SECONDS   repeat every SECONDS (after each round) until stopped
  --once               one round, then exit
  --help               this text

Progress and errors go to standard error. Exit status: 0 done, 1 a failure that
stopped it, 2 bad options.
]]

local function say(fmt, ...)
  io.stderr:write(NAME, ": ", fmt:format(...), "\n")
end

local function bad_options(fmt, ...)
  say(fmt, ...)
  io.stderr:write(USAGE)
  os.exit(2)
end

local function parse(argv)
  local o = {}
  local i = 1
  local function value(name)
    i = i + 1
    local v = argv[i]
    if v == nil then bad_options("%s needs a value", name) end
    return v
  end
  while i <= #argv do
    local a = argv[i]
    local name, inline = a:match("^(%-%-[%w-]+)=(.*)$")
    if name then
      if name ~= "--textfile" and name ~= "--interval" then bad_options("%s takes no value", name) end
      a = name
      table.insert(argv, i + 1, inline)
    end
    if a == "--help" then
      io.stdout:write(USAGE)
      os.exit(0)
    elseif a == "--textfile" then
      o.textfile = value(a)
      if o.textfile == "" then bad_options("--textfile needs a path") end
    elseif a == "--logs" then
      o.logs = true
    elseif a == "--once" then
      o.once = true
    elseif a == "--interval" then
      local text = value(a)
      local s = tonumber(text)
      if not s or s ~= s or s < 0.1 or s > 86400 then
        bad_options("--interval takes seconds, from 0.1 to 86400: %s", text)
      end
      o.interval = s
    else
      bad_options("unknown option %s", a)
    end
    i = i + 1
  end
  if not o.textfile and not o.logs then bad_options("give --textfile PATH or --logs") end
  if (o.once and o.interval) or not (o.once or o.interval) then
    bad_options("give either --once or --interval SECONDS")
  end
  return o
end

local function write_metrics(export, h, path)
  local text, failed = export.metrics(h)
  for _, f in ipairs(failed) do say("call failed: %s", f) end
  local ok, err = export.write_textfile(path, text)
  if not ok then say("%s", err); return false end
  say("wrote %s (%d bytes)", path, #text)
  return true
end

-- Writes the waiting log records; false when get_log or standard output failed.
local function drain(export, h)
  local n, refused = 0, 0
  while n + refused < MAX_RECORDS and h:log_available() do
    local got = { h:get_log() }
    if got[1] == nil then say("get_log failed: %s", tostring(got[2])); return false end
    local line, why = export.log_record(h, unpack(got, 1, 10))
    if line then
      local ok, err = io.stdout:write(line, "\n")
      if ok then ok, err = io.stdout:flush() end
      if not ok then say("standard output: %s", tostring(err)); return false, true end
      n = n + 1
    else
      refused = refused + 1
      say("log record not decoded: %s", why)
    end
  end
  say("%d log records written%s", n, refused > 0 and (", %d not decoded"):format(refused) or "")
  return true
end

-- os.execute's success, as 5.1 (a status number) and 5.2 on (true or nil) report it.
local function executed(a, _, code)
  if type(a) == "number" then return a == 0 end
  return a == true and (code == nil or code == 0)
end

local function main(argv)
  local o = parse(argv)
  local found, kyi = pcall(require, "kyi")
  if not found then say("cannot load kyi: %s", tostring(kyi)); return 1 end
  local export = require "kyi.export"
  -- before a record is taken: without the encoder every record drained would be lost
  if o.logs and not pcall(require, "cjson") then
    say("--logs needs lua-cjson (require \"cjson\" failed)")
    return 1
  end
  local h, err = kyi.open()
  if not h then say("cannot open the engine: %s", tostring(err)); return 1 end
  while true do
    local ok = true
    if o.textfile then ok = write_metrics(export, h, o.textfile) end
    if o.logs then
      local drained, out_failed = drain(export, h)
      if out_failed then h:close(); return 1 end
      ok = ok and drained
    end
    if o.once then
      h:close()
      return ok and 0 or 1
    end
    local a, how, code = os.execute(("sleep %.3f"):format(o.interval))
    if not executed(a, how, code) then
      h:close()
      -- a signal (5.1: the low byte of the status) stops it as asked; anything else failed
      if how == "signal" or (type(a) == "number" and a % 256 ~= 0) then
        say("interrupted, stopping")
        return 0
      end
      say("cannot wait: sleep failed")
      return 1
    end
  end
end

os.exit(main({ ... }), true)   -- true: the state is closed (5.2 on), the handle with it
