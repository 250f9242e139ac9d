// A large file published from the page: progress all the way, the browser's memory flat (the file
// is streamed, never read whole), and the check of what was stored passing. 256 MiB here; by hand,
// PUBLICADOR_GRANDE_MIB=1024 tests/browser/run.sh build/publicador tests/browser/tests/grande.test.mjs
import assert from 'node:assert/strict';
import { closeSync, ftruncateSync, mkdtempSync, openSync, readdirSync, readFileSync, rmSync, statSync, writeSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { conLinea, conPagina, DIR, EN_FIREFOX, esperarFilas, hostUnico, navegadorCompartido } from './apoyo.mjs';

// A browser of this file's own: its memory is read from the processes below this one, and no other
// file's pages may share them.
const navegador = navegadorCompartido({ propio: true });
// Firefox driven over WebDriver BiDi holds a whole upload in memory whatever sends it (+1.7 GiB
// for 256 MiB from a plain form without script): there the file is smaller and memory is not
// judged.
const MIB = Number(process.env.PUBLICADOR_GRANDE_MIB ?? (EN_FIREFOX ? 64 : 256));

/** Resident memory of every process below this one (the browser and all its children), in bytes. */
function memoriaDelNavegador() {
    const hijos = new Map();
    const rss = new Map();
    for (const pid of readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
        try {
            const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
            const campos = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
            const padre = campos[1];
            if (!hijos.has(padre)) hijos.set(padre, []);
            hijos.get(padre).push(pid);
            rss.set(pid, Number(campos[21]) * 4096);
        } catch {
            // Gone meanwhile.
        }
    }
    let total = 0;
    const pendientes = [...(hijos.get(String(process.pid)) ?? [])];
    while (pendientes.length > 0) {
        const pid = pendientes.pop();
        total += rss.get(pid) ?? 0;
        pendientes.push(...(hijos.get(pid) ?? []));
    }
    return total;
}

test(`un archivo de ${MIB} MiB: progreso de principio a fin, memoria plana y comprobación superada`, async (t) => {
    const host = hostUnico('grande');
    const carpeta = mkdtempSync(path.join(tmpdir(), 'publicador-grande-'));
    const ruta = path.join(carpeta, 'grande.bin');
    // Sparse but for a marked first and last block: distinct bytes where the page compares them.
    const fd = openSync(ruta, 'w');
    ftruncateSync(fd, MIB * 1024 * 1024);
    writeSync(fd, Buffer.from('principio del archivo grande\n'), 0, undefined, 0);
    writeSync(fd, Buffer.from('\nfinal del archivo grande'), 0, undefined, MIB * 1024 * 1024 - 25);
    closeSync(fd);
    try {
        // Firefox tells the page of progress only every so often: on loopback the file would be
        // gone before it did, so there it goes through the relay at 16 MiB/s.
        const abrirPagina = (cuerpo) => (EN_FIREFOX ? conLinea(navegador(), { bytesPorSegundo: 16 * 2 ** 20 }, cuerpo)
            : conPagina(navegador(), cuerpo));
        await abrirPagina(async ({ pagina }) => {
            await pagina.fill('#host', host);
            await pagina.setInputFiles('#contenido', ruta);
            await pagina.evaluate(() => {
                window.progreso = [];
                new MutationObserver(() => {
                    const p = document.querySelector('#cola progress');
                    if (p) window.progreso.push([Math.round(performance.now()), p.value]);
                }).observe(document.getElementById('cola'), { subtree: true, attributes: true, attributeFilter: ['value'] });
            });
            const antes = memoriaDelNavegador();
            let maxima = antes;
            const muestreo = setInterval(() => { maxima = Math.max(maxima, memoriaDelNavegador()); }, 200);
            const inicio = Date.now();
            await pagina.click('#publicar');
            let estados;
            try {
                estados = await esperarFilas(pagina, 1, 60000 + MIB * 1000);
            } finally {
                clearInterval(muestreo);
            }
            const segundos = (Date.now() - inicio) / 1000;
            assert.deepEqual(estados, ['hecho'], await pagina.innerText('#cola'));
            const progreso = await pagina.evaluate(() => window.progreso);
            const crecimiento = maxima - antes;
            t.diagnostic(`${MIB} MiB in ${segundos.toFixed(1)} s; browser memory ${Math.round(antes / 2 ** 20)} MiB before, ` +
                `at most ${Math.round(maxima / 2 ** 20)} MiB during (+${Math.round(crecimiento / 2 ** 20)} MiB); ` +
                `${progreso.length} progress updates`);
            // Progress along the way, never backwards.
            const valores = progreso.map(([, v]) => v);
            assert.ok(new Set(valores.filter((v) => v > 0 && v < 100)).size >= 5, `progress values: ${valores.join(' ')}`);
            assert.deepEqual([...valores].sort((a, b) => a - b), valores);
            // Streamed, not read whole: the browser grows by some tens of MiB whatever the size (39 MiB
            // for 64 MiB and for 1 GiB), far less than the file.
            if (!EN_FIREFOX) assert.ok(crecimiento < 2 ** 30 / 8, `browser memory grew by ${Math.round(crecimiento / 2 ** 20)} MiB`);
            assert.equal(statSync(path.join(DIR, 'uploads', host, 'grande.bin')).size, MIB * 2 ** 20);
            assert.equal(new URL(await pagina.locator('#cola a.enlace-archivo').getAttribute('href')).pathname, `/uploads/${host}/grande.bin`);
        });
    } finally {
        rmSync(carpeta, { recursive: true, force: true });
        rmSync(path.join(DIR, 'uploads', host), { recursive: true, force: true });
    }
});
