// Folders and big batches: a dropped folder, the whole page as drop target, the batch summary
// with its time left, "Cancelar todo" and the finished rows folded away.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import {
    abrir, archivo, BASE, bytesDePrueba, capturar, conContexto, conLinea, conPagina, elegir, EN_FIREFOX, esperarFilas, filas, hostUnico,
    intermediario, navegadorCompartido, publicar, traer, vigilarPublicaciones, violacionesAxe,
} from './apoyo.mjs';

const navegador = navegadorCompartido();

/** Drags real files or folders of this machine onto the page at (x, y), as a user would. */
async function soltarDesdeDisco(contexto, pagina, rutas, x, y, { soltar = true } = {}) {
    const cdp = await contexto.newCDPSession(pagina);
    const datos = { items: [], files: rutas, dragOperationsMask: 1 };
    for (const type of soltar ? ['dragEnter', 'dragOver', 'drop'] : ['dragEnter', 'dragOver']) {
        await cdp.send('Input.dispatchDragEvent', { type, x, y, data: datos });
    }
    return cdp;
}

// Dropping files of this machine needs Chromium's DevTools protocol: WebDriver BiDi has no drag of
// the system's files.
const SOLO_CHROMIUM = EN_FIREFOX && 'drops real files, which only Chromium can be told to do';

test('una carpeta soltada en cualquier parte de la página: sus archivos a la cola, con aviso de nombres repetidos', { skip: SOLO_CHROMIUM }, async () => {
    const host = hostUnico('carpeta');
    const disco = mkdtempSync(path.join(tmpdir(), 'publicador-carpeta-'));
    mkdirSync(path.join(disco, 'fotos', 'viaje'), { recursive: true });
    mkdirSync(path.join(disco, 'fotos', 'vacía'));
    writeFileSync(path.join(disco, 'fotos', 'a.txt'), 'primera a\n');
    writeFileSync(path.join(disco, 'fotos', 'viaje', 'a.txt'), 'segunda a\n');
    writeFileSync(path.join(disco, 'fotos', 'viaje', 'b.txt'), 'b\n');
    const { contexto, pagina } = await abrir(navegador());
    try {
        await pagina.fill('#host', host);
        // Over the page's heading, far from the drop zone: the whole page shows that it takes it.
        const titulo = await pagina.locator('h1').boundingBox();
        const cdp = await soltarDesdeDisco(contexto, pagina, [path.join(disco, 'fotos')], titulo.x + 10, titulo.y + 10, { soltar: false });
        assert.equal(await pagina.isVisible('#soltar'), true, 'the page shows it takes the drop');
        await cdp.send('Input.dispatchDragEvent', {
            type: 'drop', x: titulo.x + 10, y: titulo.y + 10, data: { items: [], files: [path.join(disco, 'fotos')], dragOperationsMask: 1 },
        });
        await pagina.waitForFunction(() => document.querySelectorAll('#cola > li').length === 3);
        assert.equal(await pagina.isVisible('#soltar'), false);
        const nombres = await filas(pagina).locator('.archivo-nombre').allTextContents();
        assert.deepEqual([...nombres].sort(), ['fotos/a.txt', 'fotos/viaje/a.txt', 'fotos/viaje/b.txt']);
        const aviso = await pagina.innerText('#aviso-carpetas');
        assert.match(aviso, /Se añadieron 3 archivos de la carpeta «fotos»/);
        assert.match(aviso, /Solo se guarda el nombre de cada archivo, sin sus carpetas/);
        assert.match(aviso, /La carpeta «fotos\/vacía» está vacía: no tiene nada que publicar/);
        assert.match(aviso, /«a\.txt»: fotos(\/viaje)?\/a\.txt, fotos(\/viaje)?\/a\.txt/);
        assert.doesNotMatch(aviso, /«b\.txt»/);
        assert.match(await filas(pagina).filter({ hasText: 'fotos/viaje/b.txt' }).innerText(), /se guardará como «b\.txt»/);

        await pagina.click('#publicar');
        const dialogo = pagina.getByRole('dialog', { name: 'Antes de publicar' });
        await dialogo.waitFor();
        assert.match(await dialogo.innerText(), /Hay varios archivos «a\.txt»/);
        await dialogo.getByRole('button', { name: 'Publicar igualmente' }).click();
        assert.deepEqual(await esperarFilas(pagina, 3), ['hecho', 'hecho', 'hecho']);
        assert.equal((await traer(contexto, `${BASE}/uploads/${host}/b.txt`)).cuerpo.toString(), 'b\n');
        assert.match(await filas(pagina).filter({ hasText: 'fotos/viaje/b.txt' }).innerText(), /se guardó como «b\.txt»/);
    } finally {
        rmSync(disco, { recursive: true, force: true });
        await contexto.close();
    }
});

test('una carpeta que no se puede leer da un mensaje claro, nunca un error de conexión', async () => {
    await conPagina(navegador(), async ({ pagina }) => {
        const peticiones = vigilarPublicaciones(pagina);
        // The browser's own entries cannot be made to fail: these stand in for them.
        await pagina.evaluate(() => {
            const carpeta = (nombre, leer) => ({
                name: nombre, fullPath: '/' + nombre, isDirectory: true, isFile: false,
                createReader: () => ({ readEntries: leer }),
            });
            const rota = carpeta('rota', (bien, mal) => setTimeout(() => mal(new DOMException('denegado', 'NotReadableError'))));
            const vacia = carpeta('vacía', (bien) => setTimeout(() => bien([])));
            const item = (entrada) => ({ kind: 'file', webkitGetAsEntry: () => entrada, getAsFile: () => null });
            const evento = new Event('drop', { bubbles: true, cancelable: true });
            Object.defineProperty(evento, 'dataTransfer', {
                value: { types: ['Files'], items: [item(rota), item(vacia)], files: [] },
            });
            document.getElementById('zona').dispatchEvent(evento);
        });
        await pagina.locator('#aviso-carpetas').waitFor();
        const aviso = await pagina.innerText('#aviso-carpetas');
        assert.match(aviso, /No se pudo leer la carpeta «rota»/);
        assert.match(aviso, /La carpeta «vacía» está vacía/);
        assert.match(await pagina.textContent('#estado'), /No se pudo leer la carpeta «rota»/);
        assert.doesNotMatch(await pagina.innerText('main'), /conectar/);
        assert.equal(await filas(pagina).count(), 0);
        assert.equal(peticiones.length, 0);
    });
});

test('cuarenta archivos: resumen del lote y los publicados plegados', async () => {
    const host = hostUnico('cuarenta');
    await conPagina(navegador(), async ({ pagina }) => {
        const enviados = Array.from({ length: 40 }, (_, i) => archivo(`parte ${String(i + 1).padStart(2, '0')}.txt`, `parte ${i + 1}\n`));
        const estados = await publicar(pagina, host, enviados);
        assert.deepEqual(estados, enviados.map(() => 'hecho'));
        await pagina.waitForFunction(() => document.getElementById('lote-tiempo').textContent === 'Terminado');
        assert.equal(await pagina.textContent('#lote-texto'), 'Publicados 40 de 40');
        assert.equal(await pagina.getAttribute('#lote-progreso', 'value'), '100');
        assert.equal(await pagina.isVisible('#cancelar-todo'), false);
        const plegar = pagina.locator('#plegar');
        assert.equal(await plegar.textContent(), 'Mostrar los publicados');
        assert.equal(await plegar.getAttribute('aria-expanded'), 'false');
        const alto = () => pagina.evaluate(() => document.documentElement.scrollHeight);
        const plegada = await alto();
        assert.ok(plegada < 2600, `page height with the rows folded: ${plegada} px`);

        await plegar.click();
        assert.equal(await plegar.getAttribute('aria-expanded'), 'true');
        assert.equal(await pagina.locator('#cola > li:visible').count(), 40);
        assert.ok((await alto()) > plegada + 2000);
        await plegar.click();
        assert.equal(await pagina.locator('#cola > li:visible').count(), 0);
    });
});

test('lote lento: progreso total, tiempo restante y «Cancelar todo»', async () => {
    const host = hostUnico('cancelartodo');
    await conLinea(navegador(), { bytesPorSegundo: 1024 * 1024 }, async ({ contexto, pagina }) => {
        const peticiones = vigilarPublicaciones(pagina);
        await pagina.fill('#host', host);
        await elegir(pagina, Array.from({ length: 5 }, (_, i) => archivo(`lento ${i}.bin`, bytesDePrueba(2 * 1024 * 1024))));
        await pagina.click('#publicar');
        await pagina.waitForFunction(() => /^Falta/.test(document.getElementById('lote-tiempo').textContent));
        assert.match(await pagina.textContent('#lote-tiempo'), /^(Faltan unos \d+ (s|min)|Falta un momento)$/);
        assert.match(await pagina.textContent('#lote-texto'), /^Publicados [01] de 5 · [\d,]+ (kB|MB) de 10,5 MB$/);
        assert.ok(Number(await pagina.getAttribute('#lote-progreso', 'value')) < 100);

        await pagina.click('#cancelar-todo');
        const estados = await esperarFilas(pagina, 5);
        const cancelados = estados.filter((e) => e === 'cancelado').length;
        assert.ok(cancelados >= 4, `states after cancelling: ${estados.join(' ')}`);
        assert.match(await pagina.textContent('#lote-texto'), /cancelados/);
        const antes = peticiones.length;
        await pagina.waitForTimeout(500);
        assert.equal(peticiones.length, antes, 'nothing is sent after «Cancelar todo»');
        for (const [i, e] of estados.entries()) {
            if (e === 'cancelado') assert.equal((await traer(contexto, `${BASE}/uploads/${host}/lento%20${i}.bin`)).status, 404);
        }
    });
});

test('en un móvil, el resumen del lote y sus botones siguen a la vista mientras se publica', async () => {
    const linea = await intermediario({ bytesPorSegundo: 60 * 1024 });
    try {
        for (const colorScheme of ['light', 'dark']) {
            const opciones = { baseURL: linea.origen, colorScheme, viewport: { width: 375, height: 812 }, isMobile: true, hasTouch: true };
            await conContexto(navegador(), opciones, async (contexto) => {
                const pagina = await contexto.newPage();
                await pagina.goto('/');
                linea.limitar(60 * 1024);
                await pagina.fill('#host', hostUnico('movil'));
                await elegir(pagina, Array.from({ length: 25 }, (_, i) => archivo(`movil ${i}.bin`, bytesDePrueba(6 * 1024))));
                // Before sending, "Publicar" is in view below the rows.
                const enVista = (selector) => pagina.$eval(selector, (e) => {
                    const r = e.getBoundingClientRect();
                    return r.top >= 0 && r.bottom <= window.innerHeight && r.height > 0;
                });
                assert.equal(await enVista('#publicar'), true, 'Publicar in view');
                await pagina.click('#publicar');
                await pagina.waitForFunction(() => document.querySelector('#cola > li[data-estado="hecho"]'));
                // Down at "Publicar", below the rows, and in the middle of them.
                for (const donde of ['publicar', 'medio']) {
                    await pagina.evaluate((donde) => {
                        const cola = document.getElementById('cola').getBoundingClientRect();
                        if (donde === 'publicar') document.getElementById('estado').scrollIntoView({ block: 'end' });
                        else window.scrollTo(0, window.scrollY + cola.top + cola.height / 2);
                    }, donde);
                    assert.equal(await enVista('#lote'), true, `summary in view (${donde})`);
                    assert.equal(await enVista('#cancelar-todo'), true, `«Cancelar todo» in view (${donde})`);
                }
                assert.deepEqual(await violacionesAxe(pagina), [], `${colorScheme}: batch running`);
                await capturar(pagina, `lote-en-curso-375-${colorScheme}.png`, { completa: false });
                await pagina.click('#cancelar-todo');
                await esperarFilas(pagina, 25);
                linea.limitar(Infinity);
            });
        }
    } finally {
        await linea.cerrar();
    }
});

test('una carpeta de 250 archivos en subcarpetas: se ofrecen los 250, más allá de los lotes de 100 del lector', async () => {
    const disco = mkdtempSync(path.join(tmpdir(), 'publicador-muchos-'));
    // 120 at the top, 100 one level down, 30 two levels down, and an empty folder.
    const rutas = [
        ...Array.from({ length: 120 }, (_, i) => `muchos/arriba ${i}.txt`),
        ...Array.from({ length: 100 }, (_, i) => `muchos/medio/medio ${i}.txt`),
        ...Array.from({ length: 30 }, (_, i) => `muchos/medio/hondo/hondo ${i}.txt`),
    ];
    for (const r of rutas) {
        mkdirSync(path.dirname(path.join(disco, r)), { recursive: true });
        writeFileSync(path.join(disco, r), `${r}\n`);
    }
    mkdirSync(path.join(disco, 'muchos', 'medio', 'nada'));
    try {
        await conContexto(navegador(), {}, async (contexto) => {
            const pagina = await contexto.newPage();
            await pagina.goto('/');
            if (!EN_FIREFOX) {
                // The browser's own reader over the real folder.
                const zona = await pagina.locator('#zona').boundingBox();
                await soltarDesdeDisco(contexto, pagina, [path.join(disco, 'muchos')], zona.x + 20, zona.y + 20);
            } else {
                // No way to drop real files here: a reader that gives at most 100 entries a call,
                // as Chromium's does.
                await pagina.evaluate((rutas) => {
                    const arbol = { nombre: 'muchos', hijos: new Map() };
                    for (const r of [...rutas, 'muchos/medio/nada/']) {
                        let nodo = arbol;
                        const partes = r.split('/').slice(1);
                        partes.forEach((p, i) => {
                            if (p === '') return;
                            if (!nodo.hijos.has(p)) nodo.hijos.set(p, i === partes.length - 1 && !r.endsWith('/') ? null : { nombre: p, hijos: new Map() });
                            nodo = nodo.hijos.get(p);
                        });
                    }
                    const entrada = (nodo, ruta) => ({
                        name: nodo.nombre, fullPath: '/' + ruta, isDirectory: true, isFile: false,
                        createReader: () => {
                            const todas = [...nodo.hijos].map(([n, h]) => (h ? entrada(h, ruta + '/' + n) : {
                                name: n, fullPath: '/' + ruta + '/' + n, isFile: true, isDirectory: false,
                                file: (bien) => bien(new File([ruta + '/' + n + '\n'], n)),
                            }));
                            return { readEntries: (bien) => setTimeout(() => bien(todas.splice(0, 100))) };
                        },
                    });
                    const evento = new Event('drop', { bubbles: true, cancelable: true });
                    Object.defineProperty(evento, 'dataTransfer', {
                        value: { types: ['Files'], items: [{ kind: 'file', webkitGetAsEntry: () => entrada(arbol, 'muchos'), getAsFile: () => null }], files: [] },
                    });
                    document.getElementById('zona').dispatchEvent(evento);
                }, rutas);
            }
            await pagina.locator('#aviso-carpetas').waitFor();
            assert.equal(await filas(pagina).count(), 250);
            const nombres = await filas(pagina).locator('.archivo-nombre').allTextContents();
            assert.deepEqual([...nombres].sort(), [...rutas].sort());
            const aviso = await pagina.innerText('#aviso-carpetas');
            assert.match(aviso, /Se añadieron 250 archivos de la carpeta «muchos»/);
            assert.match(aviso, /La carpeta «muchos\/medio\/nada» está vacía/);
        });
    } finally {
        rmSync(disco, { recursive: true, force: true });
    }
});
