-- Renders the reference docs/api.md from the type definitions types/kyi.lua:
--
--   lua5.2 tools/gen_api_doc.lua types/kyi.lua > docs/api.md
--
-- Loaded as a chunk without arguments (loadfile(path)()), it returns the functions
-- parse(text) and render(text) instead, for the tests.
--
-- What the definitions file may hold, line by line (anything else stops the generator,
-- so that the file and the page cannot drift apart silently):
--
--   ---@meta NAME                  the file's first annotation; not rendered
--   --[[@page TITLE                the page title, then its introduction in Markdown,
--   ...                            up to a line holding only ]]
--   ]]
--   --[[@section TITLE             a section of the page, then its introduction, up to
--   ...                            a line holding only ]]
--   ]]
--   --- text                       description of the item the block stands above
--   ---@class NAME[: PARENT]       a table type, with
--   ---@field NAME[?] TYPE TEXT    its fields ([TYPE] for an index field)
--   ---@alias NAME [TYPE]          a type alias, with
--   ---| VALUE [# TEXT]            its values
--   ---@param NAME[?] TYPE TEXT    an argument of the function below
--   ---@return TYPE NAME TEXT      a result of the function below, in order
--   function kyi.NAME(ARGS) end    a module function (after its doc block)
--   function handle:NAME(ARGS) end a handle method (after its doc block)
--   local kyi = {}                 the module table
--   local handle = {}              the handle class (after its doc block)
--   return kyi                     the end of the file
--   -- text                        a plain comment, ignored
--
-- A doc block that stands above no code ends with a blank line and must declare a class
-- or an alias. The description of a function holds a line "Example:"; what follows it
-- (a fenced code block) is rendered after the argument and result tables. Types are
-- written without spaces; every type name beginning with "kyi." must be declared.

local M = {}

local function fail(lineno, msg)
  error(("types:%d: %s"):format(lineno, msg), 0)
end

local function trim(s) return (s:gsub("^%s+", ""):gsub("%s+$", "")) end

local function split_lines(text)
  local lines = {}
  for line in (text .. "\n"):gmatch("(.-)\r?\n") do lines[#lines + 1] = line end
  if lines[#lines] == "" then lines[#lines] = nil end
  return lines
end

-- Drops blank lines at both ends of a list of lines.
local function strip_blank(lines)
  local first, last = 1, #lines
  while first <= last and trim(lines[first]) == "" do first = first + 1 end
  while last >= first and trim(lines[last]) == "" do last = last - 1 end
  local out = {}
  for i = first, last do out[#out + 1] = lines[i] end
  return out
end

-- ---- parsing ----

-- One doc block: its description lines and its tags, with the line of each for messages.
local function parse_block(block)
  local doc = { desc = {}, params = {}, returns = {}, fields = {}, values = {}, line = block[1].n }
  local in_tags = false
  for _, l in ipairs(block) do
    local body = l.text:sub(4)
    local tag, rest = body:match("^@(%a+)%s*(.*)$")
    if tag then
      in_tags = true
      if tag == "class" then
        if doc.class or doc.alias then fail(l.n, "second declaration in one block") end
        local name, parent = rest:match("^([%w_%.]+)%s*:%s*([%w_%.]+)$")
        doc.class, doc.parent = name or rest:match("^([%w_%.]+)$"), parent
        if not doc.class then fail(l.n, "bad @class: " .. rest) end
      elseif tag == "alias" then
        if doc.class or doc.alias then fail(l.n, "second declaration in one block") end
        local name, ty = rest:match("^([%w_%.]+)%s*(%S*)$")
        if not name then fail(l.n, "bad @alias: " .. rest) end
        doc.alias, doc.alias_type = name, ty ~= "" and ty or nil
      elseif tag == "field" then
        local name, ty, text = rest:match("^(%[[%w_%.]+%])%s+(%S+)%s+(.+)$")
        if not name then name, ty, text = rest:match("^([%a_][%w_]*%??)%s+(%S+)%s+(.+)$") end
        if not name then fail(l.n, "bad @field (name, type and text): " .. rest) end
        doc.fields[#doc.fields + 1] = { name = name, type = ty, text = text, n = l.n }
      elseif tag == "param" then
        local name, ty, text = rest:match("^([%a_][%w_]*%??)%s+(%S+)%s+(.+)$")
        if not name then name, ty, text = rest:match("^(%.%.%.)%s+(%S+)%s+(.+)$") end
        if not name then fail(l.n, "bad @param (name, type and text): " .. rest) end
        doc.params[#doc.params + 1] = { name = name, type = ty, text = text, n = l.n }
      elseif tag == "return" then
        local ty, name, text = rest:match("^(%S+)%s+([%a_][%w_]*)%s+(.+)$")
        if not ty then fail(l.n, "bad @return (type, name and text): " .. rest) end
        doc.returns[#doc.returns + 1] = { name = name, type = ty, text = text, n = l.n }
      elseif tag == "meta" then
        fail(l.n, "@meta inside a doc block")
      else
        fail(l.n, "unknown annotation @" .. tag)
      end
    elseif body:sub(1, 1) == "|" then
      if not doc.alias or doc.alias_type then fail(l.n, "a value line outside a multi-line @alias") end
      local value, text = body:match("^|%s*(%S+)%s*#%s*(.+)$")
      if not value then value = body:match("^|%s*(%S+)%s*$") end
      if not value then fail(l.n, "bad alias value: " .. body) end
      doc.values[#doc.values + 1] = { value = value, text = text, n = l.n }
    elseif in_tags then
      fail(l.n, "description after the annotations; descriptions come first")
    else
      local text = body:match("^ ?(.*)$")
      doc.desc[#doc.desc + 1] = text
    end
  end
  if doc.alias and not doc.alias_type and #doc.values == 0 then
    fail(doc.line, "alias " .. doc.alias .. " has neither a type nor values")
  end
  return doc
end

-- Splits a description at its line "Example:" into the lead and the example.
local function split_example(desc)
  local lead, example, seen = {}, {}, false
  for _, line in ipairs(desc) do
    if not seen and line == "Example:" then seen = true
    elseif seen then example[#example + 1] = line
    else lead[#lead + 1] = line end
  end
  return strip_blank(lead), seen and strip_blank(example) or nil
end

local function parse_args(args, lineno)
  local list = {}
  for a in args:gmatch("[^,]+") do
    a = trim(a)
    if not (a:match("^[%a_][%w_]*$") or a == "...") then fail(lineno, "bad argument name " .. a) end
    list[#list + 1] = a
  end
  return list
end

-- Checks a function's @param tags against the argument names of its declaration.
local function check_params(item, args, lineno)
  local params = item.doc.params
  if #params ~= #args then
    fail(lineno, ("%s declares %d arguments and documents %d"):format(item.id, #args, #params))
  end
  for i, p in ipairs(params) do
    if p.name:gsub("%?$", "") ~= args[i] then
      fail(p.n, ("argument %d of %s is %s, documented as %s"):format(i, item.id, args[i], p.name))
    end
  end
end

-- Returns the page: { title, intro, sections = { { title, intro, items } } }. An item is
-- a function ({kind = "function" | "method"}), a class or an alias.
function M.parse(text)
  local page = { sections = {} }
  local section, pending, ended = nil, nil, false
  local names = {}

  local function add(item, lineno)
    if not section then fail(lineno, "an item before the first @section") end
    if names[item.id] then fail(lineno, "second declaration of " .. item.id) end
    names[item.id] = item
    item.section = section
    section.items[#section.items + 1] = item
  end

  local function declare(doc, lineno)
    if doc.class then
      add({ kind = "class", id = doc.class, doc = doc, parent = doc.parent }, lineno)
    elseif doc.alias then
      add({ kind = "alias", id = doc.alias, doc = doc }, lineno)
    else
      fail(lineno, "doc block attached to nothing")
    end
  end

  local function flush_standalone(lineno)
    if pending then
      declare(parse_block(pending), lineno)
      pending = nil
    end
  end

  local lines = split_lines(text)
  local i = 1
  while i <= #lines do
    local line, n = lines[i], i
    if ended and trim(line) ~= "" then fail(n, "text after 'return kyi'") end
    local block_kind, title = line:match("^%-%-%[%[@(%a+)%s+(.-)%s*$")
    if block_kind then
      flush_standalone(n)
      local body = {}
      i = i + 1
      while i <= #lines and lines[i] ~= "]]" do
        body[#body + 1] = lines[i]
        i = i + 1
      end
      if i > #lines then fail(n, "@" .. block_kind .. " block without its closing ]]") end
      if block_kind == "page" then
        if page.title then fail(n, "second @page") end
        page.title, page.intro = title, strip_blank(body)
      elseif block_kind == "section" then
        section = { title = title, intro = strip_blank(body), items = {} }
        page.sections[#page.sections + 1] = section
      else
        fail(n, "unknown block @" .. block_kind)
      end
    elseif line:match("^%-%-%-@meta") then
      if pending or page.title then fail(n, "@meta must come first") end
    elseif line:match("^%-%-%-") then
      pending = pending or {}
      pending[#pending + 1] = { text = line, n = n }
    elseif trim(line) == "" then
      flush_standalone(n)
    elseif line:match("^%-%-") then
      if pending then fail(n, "plain comment inside a doc block") end
    else
      local doc = pending and parse_block(pending)
      pending = nil
      local owner, sep, name, args = line:match("^function%s+([%a_]+)([%.:])([%a_][%w_]*)%((.-)%)%s+end$")
      if owner then
        local kind
        if owner == "kyi" and sep == "." then kind = "function"
        elseif owner == "handle" and sep == ":" then kind = "method"
        else fail(n, "functions are declared as kyi.NAME or handle:NAME") end
        if not doc then fail(n, owner .. sep .. name .. " has no doc block") end
        if doc.class or doc.alias then fail(n, "a class or alias block above a function") end
        local item = {
          kind = kind, name = name, doc = doc,
          id = (kind == "function" and "kyi." or "h:") .. name,
        }
        check_params(item, parse_args(args, n), n)
        item.lead, item.example = split_example(doc.desc)
        if #item.lead == 0 then fail(n, item.id .. " has no description") end
        if not item.example or #item.example == 0 then fail(n, item.id .. " has no example") end
        add(item, n)
      elseif line == "local kyi = {}" then
        if doc then fail(n, "doc block above the module table") end
      elseif line == "local handle = {}" then
        if not (doc and doc.class) then fail(n, "the handle table needs its @class block") end
        declare(doc, n)
      elseif line == "return kyi" then
        if doc then fail(n, "doc block above 'return kyi'") end
        ended = true
      else
        fail(n, "unexpected code: " .. line)
      end
    end
    i = i + 1
  end
  flush_standalone(#lines)
  if not page.title then fail(1, "no @page block") end
  if not ended then fail(#lines, "the file does not end with 'return kyi'") end

  -- Every type name of the module's own must be declared.
  local function check_type(ty, lineno)
    for name in ty:gmatch("[%a_][%w_%.]*") do
      if name:match("^kyi%.") and not (names[name] and (names[name].kind == "class" or names[name].kind == "alias")) then
        fail(lineno, "unknown type " .. name)
      end
    end
  end
  for _, s in ipairs(page.sections) do
    for _, item in ipairs(s.items) do
      local d = item.doc
      for _, list in ipairs({ d.params, d.returns, d.fields }) do
        for _, e in ipairs(list) do check_type(e.type, e.n) end
      end
      if item.parent then check_type(item.parent, d.line) end
      if d.alias_type then check_type(d.alias_type, d.line) end
    end
  end
  page.names = names
  return page
end

-- ---- rendering ----

local function slug(title)
  return (title:lower():gsub("[^%w%s%-]", ""):gsub("%s+", "-"))
end

local function cell(s) return (s:gsub("|", "\\|")) end

-- Splits a type at its top-level "|" into alternatives.
local function alternatives(ty)
  local out, depth, quote, start = {}, 0, nil, 1
  for i = 1, #ty do
    local c = ty:sub(i, i)
    if quote then
      if c == quote then quote = nil end
    elseif c == '"' or c == "'" then quote = c
    elseif c == "<" or c == "(" then depth = depth + 1
    elseif c == ">" or c == ")" then depth = depth - 1
    elseif c == "|" and depth == 0 then
      out[#out + 1] = ty:sub(start, i - 1)
      start = i + 1
    end
  end
  out[#out + 1] = ty:sub(start)
  return out
end

-- A type as code, each declared type name linked to its description.
local function render_type(ty, names)
  local parts = {}
  for _, alt in ipairs(alternatives(ty)) do
    local out, buf, pos = {}, {}, 1
    local function flush()
      local code = table.concat(buf)
      if code ~= "" then out[#out + 1] = "`" .. code .. "`" end
      buf = {}
    end
    while pos <= #alt do
      local s, e = alt:find("[%a_][%w_%.]*", pos)
      if not s then
        buf[#buf + 1] = alt:sub(pos)
        break
      end
      buf[#buf + 1] = alt:sub(pos, s - 1)
      local name = alt:sub(s, e)
      if names[name] and names[name].kind ~= "function" and names[name].kind ~= "method" then
        flush()
        out[#out + 1] = ("[`%s`](#%s)"):format(name, name)
      else
        buf[#buf + 1] = name
      end
      pos = e + 1
    end
    flush()
    parts[#parts + 1] = table.concat(out)
  end
  return cell(table.concat(parts, " | "))
end

local function signature(item)
  local args = {}
  for _, p in ipairs(item.doc.params) do args[#args + 1] = p.name end
  return ("%s(%s)"):format(item.id, table.concat(args, ", "))
end

local function emit_lines(out, lines)
  for _, l in ipairs(lines) do out[#out + 1] = l end
end

local function render_function(out, item, names)
  local d = item.doc
  out[#out + 1] = ('<a id="%s"></a>'):format(item.id)
  out[#out + 1] = ("### `%s`"):format(signature(item))
  out[#out + 1] = ""
  emit_lines(out, item.lead)
  out[#out + 1] = ""
  if #d.params > 0 then
    out[#out + 1] = "| Argument | Type | Meaning |"
    out[#out + 1] = "|---|---|---|"
    for _, p in ipairs(d.params) do
      out[#out + 1] = ("| `%s` | %s | %s |"):format(p.name, render_type(p.type, names), cell(p.text))
    end
  else
    out[#out + 1] = "No arguments."
  end
  out[#out + 1] = ""
  if #d.returns > 0 then
    out[#out + 1] = "| # | Result | Type | Meaning |"
    out[#out + 1] = "|---|---|---|---|"
    for i, r in ipairs(d.returns) do
      out[#out + 1] = ("| %d | `%s` | %s | %s |"):format(i, r.name, render_type(r.type, names), cell(r.text))
    end
  else
    out[#out + 1] = "No results."
  end
  out[#out + 1] = ""
  out[#out + 1] = "Example:"
  out[#out + 1] = ""
  emit_lines(out, item.example)
  out[#out + 1] = ""
end

local function render_class(out, item, names)
  local d = item.doc
  out[#out + 1] = ('<a id="%s"></a>'):format(item.id)
  out[#out + 1] = ("### `%s`"):format(item.id)
  out[#out + 1] = ""
  local desc = strip_blank(d.desc)
  if #desc > 0 then
    emit_lines(out, desc)
    out[#out + 1] = ""
  end
  if item.parent then
    out[#out + 1] = ("Has the fields of %s, and:"):format(render_type(item.parent, names))
    out[#out + 1] = ""
  end
  if #d.fields > 0 then
    out[#out + 1] = "| Field | Type | Meaning |"
    out[#out + 1] = "|---|---|---|"
    for _, f in ipairs(d.fields) do
      out[#out + 1] = ("| `%s` | %s | %s |"):format(f.name, render_type(f.type, names), cell(f.text))
    end
    out[#out + 1] = ""
  end
end

local function render_alias(out, item, names)
  local d = item.doc
  out[#out + 1] = ('<a id="%s"></a>'):format(item.id)
  out[#out + 1] = ("### `%s`"):format(item.id)
  out[#out + 1] = ""
  local desc = strip_blank(d.desc)
  if #desc > 0 then
    emit_lines(out, desc)
    out[#out + 1] = ""
  end
  if d.alias_type then
    out[#out + 1] = "Type: " .. render_type(d.alias_type, names) .. "."
    out[#out + 1] = ""
    return
  end
  local described = false
  for _, v in ipairs(d.values) do described = described or v.text ~= nil end
  if described then
    out[#out + 1] = "| Value | Meaning |"
    out[#out + 1] = "|---|---|"
    for _, v in ipairs(d.values) do
      out[#out + 1] = ("| %s | %s |"):format(render_type(v.value, names), cell(v.text or ""))
    end
  else
    local vals = {}
    for _, v in ipairs(d.values) do vals[#vals + 1] = render_type(v.value, names) end
    out[#out + 1] = "One of " .. table.concat(vals, ", ") .. "."
  end
  out[#out + 1] = ""
end

function M.render(text)
  local page = M.parse(text)
  local names = page.names
  local out = {
    "<!-- Generated by tools/gen_api_doc.lua from types/kyi.lua; edit those, not this file. -->",
    "",
    "# " .. page.title,
    "",
  }
  emit_lines(out, page.intro)
  out[#out + 1] = ""
  out[#out + 1] = "## Contents"
  out[#out + 1] = ""
  for _, s in ipairs(page.sections) do
    local links = {}
    for _, item in ipairs(s.items) do links[#links + 1] = ("[`%s`](#%s)"):format(item.id, item.id) end
    out[#out + 1] = ("- [%s](#%s): %s"):format(s.title, slug(s.title), table.concat(links, ", "))
  end
  out[#out + 1] = ""
  for _, s in ipairs(page.sections) do
    out[#out + 1] = ('<a id="%s"></a>'):format(slug(s.title))
    out[#out + 1] = "## " .. s.title
    out[#out + 1] = ""
    if #s.intro > 0 then
      emit_lines(out, s.intro)
      out[#out + 1] = ""
    end
    for _, item in ipairs(s.items) do
      if item.kind == "class" then render_class(out, item, names)
      elseif item.kind == "alias" then render_alias(out, item, names)
      else render_function(out, item, names) end
    end
  end
  while out[#out] == "" do out[#out] = nil end
  return table.concat(out, "\n") .. "\n"
end

-- ---- command line ----

local path = ...
if path == nil then return M end
local f, err = io.open(path, "rb")
if not f then
  io.stderr:write("gen_api_doc: ", err, "\n")
  os.exit(1)
end
local text = f:read("*a")
f:close()
local ok, page = pcall(M.render, text)
if not ok then
  io.stderr:write("gen_api_doc: ", tostring(page), "\n")
  os.exit(1)
end
io.write(page)
