---@meta kyi.export

-- Type definitions of kyi.export (kyi/export.lua) for lua-language-server: add the folder
-- `types` of the kyi sources to its `workspace.library`, and `require "kyi.export"` is
-- typed. The reference is docs/export.md.

---@class kyi.export
local export = {}

--- Options of `export.metrics`.
---@class kyi.export_options
---@field prefix? string Metric name prefix, default `"kyi_"`; `""` or a valid start of a metric name.
---@field labels? table<string,string|number> Constant labels added to every sample; names as the format allows, not `name`, `pool`, `type`, `call` or `status`.
---@field detail? boolean `true` asks `h:get_metrics(true)`: the engine's detail counters too.

--- The engine's state as the text of the Prometheus text exposition format, version
--- 0.0.4: the families of docs/export.md, each with `# HELP` and `# TYPE`. Calls the
--- engine through `h:get_metrics`, `h:get_udso`, `kyi.blp_get_failure_count` and
--- `kyi.blp_query_driver_status`; a failing call is shown as `export_up{call=...} 0`
--- and listed in the second result.
---
--- Errors: an option the format cannot carry (a bad prefix or label name, a label value
--- that is neither a string nor a number, a label name of the export's own).
---@param h kyi.handle An open handle.
---@param opts? kyi.export_options
---@return string text The whole text, every line ended by a newline.
---@return string[] failed The calls that failed, as `"call: message"`; empty when none did.
function export.metrics(h, opts) end

--- Writes `text` to `path` so that a reader sees the old file or the whole new one: a
--- temporary file `.NAME.RANDOM.tmp` in the same folder, flushed, closed and given mode
--- 0644, then renamed over `path`. The temporary file is removed on failure.
---@param path string The file to replace.
---@param text string Its new content.
---@return true|nil ok `true` on success.
---@return string? err The message on failure.
function export.write_textfile(path, text) end

--- One log record as one JSON object on one line (no newline inside, none at the end),
--- through lua-cjson: pass all of `h:get_log()`'s results, `export.log_record(h,
--- h:get_log())`. The fields are those of docs/export.md.
---@param h kyi.handle An open handle (its `logparse` decodes the record).
---@param record string|nil The log entry record, `h:get_log()`'s first result.
---@param data? string The data part, its second result.
---@param ... any Its remaining results: data blocks 1 to 5, merged, value, pid.
---@return string|nil line The JSON object; `nil` when there is none.
---@return string? err `get_log`'s error text when `record` is `nil`, logparse's message for a record it refuses, or that lua-cjson is missing.
function export.log_record(h, record, data, ...) end

return export
