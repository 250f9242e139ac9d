// Runs sort_by_date.html in one browser with no automation attached, and prints each round's time
// and the browser's CPU over it:
//   node drive.mjs --engine chromium|firefox --url URL --rounds N --first NAME --profile DIR
//                  [--server-pid PID]
// The browser is started headless with a fresh profile and the page's URL, nothing else: the
// page itself runs the rounds and reports to a small HTTP endpoint served here on 127.0.0.1
// (the port is passed to the page in its query). CPU is user + system time, from /proc, of the
// browser and every process below it, read when the page says a round starts and when it ends;
// the server's (--server-pid) is read at the same moments.
// Exits 1 when a round shows another first row than NAME, times out, or the page reports an error.
// Node's standard library only.
import { spawn } from 'node:child_process';
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { parseArgs } from 'node:util';

const { values: opt } = parseArgs({
    options: {
        engine: { type: 'string' },
        url: { type: 'string' },
        rounds: { type: 'string', default: '3' },
        first: { type: 'string' },
        profile: { type: 'string' },
        'server-pid': { type: 'string' },
        'round-timeout': { type: 'string', default: '120' },
        'goal-ms': { type: 'string', default: '5000' },
    },
});
const rounds = Number(opt.rounds);
const roundTimeoutMs = Number(opt['round-timeout']) * 1000;
const goalMs = Number(opt['goal-ms']);
const HEADS = 3000;
// /proc reports times in USER_HZ, which is 100 on every Linux architecture Debian ships.
const TICKS_PER_S = 100;

/** CPU seconds by pid of `root` and all its descendants (processes that have exited are gone). */
function treeCpu(root) {
    const procs = new Map();
    for (const pid of readdirSync('/proc')) {
        if (!/^\d+$/.test(pid)) continue;
        try {
            const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
            const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
            procs.set(Number(pid), { ppid: Number(fields[1]), s: (Number(fields[11]) + Number(fields[12])) / TICKS_PER_S });
        } catch {
            // Exited while listed.
        }
    }
    const tree = new Map([[root, procs.get(root)?.s ?? 0]]);
    for (let grown = true; grown;) {
        grown = false;
        for (const [pid, p] of procs) {
            if (!tree.has(pid) && tree.has(p.ppid)) {
                tree.set(pid, p.s);
                grown = true;
            }
        }
    }
    return tree;
}

/** CPU seconds of the server so far (0 when not given). */
function serverCpu() {
    if (!opt['server-pid']) return 0;
    const stat = readFileSync(`/proc/${opt['server-pid']}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return (Number(fields[11]) + Number(fields[12])) / TICKS_PER_S;
}

function cpuSince(before, after) {
    let s = 0;
    for (const [pid, t] of after) s += t - (before.get(pid) ?? 0);
    return s;
}

function launch() {
    mkdirSync(opt.profile, { recursive: true });
    const url = opt.url;
    if (opt.engine === 'firefox') {
        // The same quiet settings as the browser tests give it, without any remote protocol.
        writeFileSync(`${opt.profile}/user.js`, [
            'browser.shell.checkDefaultBrowser', 'app.update.enabled', 'datareporting.policy.dataSubmissionEnabled',
            'toolkit.telemetry.enabled', 'browser.aboutwelcome.enabled',
        ].map((p) => `user_pref("${p}", false);\n`).join('') + 'user_pref("browser.startup.homepage_override.mstone", "ignore");\n');
        return spawn('/usr/bin/firefox-esr', ['--headless', '--no-remote', '--profile', opt.profile,
            '--window-size=1280,900', url], { stdio: 'ignore', detached: true });
    }
    if (opt.engine === 'chromium') {
        // The browser tests' switches, without the DevTools pipe.
        return spawn('/usr/bin/chromium', ['--headless', '--no-sandbox', '--disable-background-networking',
            '--disable-component-update', '--disable-sync', '--no-first-run', `--user-data-dir=${opt.profile}`,
            '--window-size=1280,900', url], { stdio: 'ignore', detached: true });
    }
    throw new Error(`unknown engine ${opt.engine}`);
}

const results = [];
let browser = null;
let before = null;
let serverBefore = 0;
let timer = null;
let finished = false;

function armTimeout(what) {
    clearTimeout(timer);
    timer = setTimeout(() => finish(`${what}: nothing within ${roundTimeoutMs / 1000} s`), roundTimeoutMs);
}

/** Stops the browser (its process group, which it leads) and reports. */
function finish(failure) {
    if (finished) return;
    finished = true;
    clearTimeout(timer);
    const report = () => {
        const ok = !failure && results.length === rounds;
        if (failure) console.log(`${opt.engine}: FAILED: ${failure}`);
        if (results.length > 0) {
            const ms = results.map((r) => r.ms).sort((a, b) => a - b);
            const cpu = results.map((r) => r.cpu).sort((a, b) => a - b);
            const median = (v) => (v.length % 2 ? v[(v.length - 1) / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2);
            const m = Math.round(median(ms));
            console.log(`${opt.engine}: median ${m} ms, browser CPU ${median(cpu).toFixed(2)} s ` +
                `(${((median(cpu) * 1000) / HEADS).toFixed(2)} ms per HEAD) over ${results.length} rounds; ` +
                `<= ${goalMs} ms: ${m} ${m <= goalMs ? 'met' : 'not met'}`);
        }
        process.exit(ok ? 0 : 1);
    };
    server.close();
    if (!browser || browser.exitCode !== null || browser.signalCode !== null) return report();
    const kill = (sig) => {
        try {
            process.kill(-browser.pid, sig);
        } catch {
            // Already gone.
        }
    };
    const hard = setTimeout(() => kill('SIGKILL'), 5000);
    browser.once('exit', () => {
        clearTimeout(hard);
        // Helpers left in the group after the main process (Chromium's zygote, say).
        kill('SIGKILL');
        report();
    });
    kill('SIGTERM');
}

const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const q = url.searchParams;
    if (url.pathname === '/start') {
        before = treeCpu(browser.pid);
        serverBefore = serverCpu();
    } else if (url.pathname === '/end') {
        const cpu = cpuSince(before, treeCpu(browser.pid));
        const server = serverCpu() - serverBefore;
        const r = { round: Number(q.get('round')), ms: Number(q.get('ms')), cpu, first: q.get('first') };
        results.push(r);
        console.log(`${opt.engine} round ${r.round}: ${Math.round(r.ms)} ms, browser CPU ${cpu.toFixed(2)} s, ` +
            `server CPU ${server.toFixed(2)} s, first row ${r.first}`);
        if (r.first !== opt.first) {
            res.end();
            return finish(`round ${r.round}: first row ${JSON.stringify(r.first)}, expected ${opt.first}`);
        }
        armTimeout(`round ${r.round + 1}`);
    } else if (url.pathname === '/done') {
        res.end();
        return finish(results.length === rounds ? null : `${results.length} rounds of ${rounds}`);
    } else if (url.pathname === '/error') {
        res.end();
        return finish(`the page: ${q.get('message')}`);
    }
    res.end();
});

for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => finish(`stopped by ${sig}`));
server.listen(0, '127.0.0.1', () => {
    const sep = opt.url.includes('?') ? '&' : '?';
    opt.url += `${sep}rounds=${rounds}&port=${server.address().port}`;
    browser = launch();
    browser.on('exit', (code, sig) => finish(`the browser exited (${sig ?? code}) before the last round`));
    armTimeout('round 1');
});
