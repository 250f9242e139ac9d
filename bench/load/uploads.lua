-- wrk script for the small-upload workload: every request stores one file, the names are
-- rewritten in turn. Settings come from the environment:
--   LOAD_MODE   "post" (multipart/form-data POST to LOAD_PATH, file field "contenido")
--               or "put" (PUT of the bytes to LOAD_PATH .. name)
--   LOAD_PATH   the path, e.g. /publicar?host=w6 or /uploads/w6/
--   LOAD_BODY   the file whose bytes are uploaded
--   LOAD_NAMES  how many names are used in turn (default 512)

local mode = os.getenv("LOAD_MODE") or "post"
local path = os.getenv("LOAD_PATH") or "/"
local names = tonumber(os.getenv("LOAD_NAMES") or "512")
local boundary = "loadbenchboundary7d41f3c2"
local content = ""
local counter = 0
local threads = 0

function setup(thread)
    threads = threads + 1
    thread:set("first", threads * 97)
end

function init(args)
    local f = assert(io.open(os.getenv("LOAD_BODY"), "rb"))
    content = f:read("*a")
    f:close()
    counter = tonumber(first or 0) or 0
end

function request()
    counter = counter % names + 1
    local name = string.format("n%04d.bin", counter)
    if mode == "put" then
        return wrk.format("PUT", path .. name, nil, content)
    end
    local body = "--" .. boundary .. "\r\n" ..
        "Content-Disposition: form-data; name=\"contenido\"; filename=\"" .. name .. "\"\r\n" ..
        "Content-Type: application/octet-stream\r\n\r\n" ..
        content .. "\r\n--" .. boundary .. "--\r\n"
    return wrk.format("POST", path,
        {["Content-Type"] = "multipart/form-data; boundary=" .. boundary}, body)
end
