-- wrk script for the pipelined workload: every write sends LOAD_DEPTH (default 16) GET requests
-- of the URL's path at once, and the connection writes again once all their replies are in.

local depth = tonumber(os.getenv("LOAD_DEPTH") or "16")
local batch = ""

function init(args)
    local requests = {}
    for i = 1, depth do
        requests[i] = wrk.format("GET")
    end
    batch = table.concat(requests)
end

function request()
    return batch
end
