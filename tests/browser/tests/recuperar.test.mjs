// Batches that meet failures: a connection lost and found again, server errors retried together,
// what was stored checked against what was sent, and leaving the page while files are on their way.
import assert from 'node:assert/strict';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import {
    archivo, BASE, bytesDePrueba, carpetaEnDisco, conLinea, conPagina, DIR, elegir, esperarFilas,
    filas, hostUnico, navegadorCompartido, publicar, traer, vigilarPublicaciones,
} from './apoyo.mjs';

const navegador = navegadorCompartido();

const estados = (pagina) => filas(pagina).evaluateAll((f) => f.map((li) => li.dataset.estado));

test('un lote que pierde la conexión espera y sigue solo cuando el servidor vuelve a responder', async () => {
    const host = hostUnico('corte');
    await conLinea(navegador(), { bytesPorSegundo: 200 * 1024 }, async ({ contexto, pagina, linea }) => {
        const enviados = Array.from({ length: 10 }, (_, i) => archivo(`corte ${i}.bin`, bytesDePrueba(40 * 1024)));
        await pagina.fill('#host', host);
        await elegir(pagina, enviados);
        await pagina.click('#publicar');
        await pagina.waitForFunction(() => document.querySelectorAll('#cola > li[data-estado="hecho"]').length >= 3);
        linea.cortar();
        await pagina.waitForFunction(() => /^Sin conexión con el servidor/.test(document.getElementById('lote-tiempo').textContent));
        // The queue waits instead of failing file after file; nothing says it is finished.
        const durante = await estados(pagina);
        assert.ok(durante.filter((e) => e === 'error').length <= 2, durante.join(' '));
        assert.ok(durante.includes('cola'), durante.join(' '));
        assert.match(await pagina.textContent('#lote-texto'), /con error/);
        assert.ok(Number(await pagina.getAttribute('#lote-progreso', 'value')) < 100);
        assert.match(await filas(pagina).filter({ hasText: 'corte 9.bin' }).innerText(), /En espera de conexión/);
        assert.equal(await pagina.textContent('#reintentar-todo'), 'Reintentar ahora');

        await pagina.waitForTimeout(1500);
        linea.limitar(Infinity);
        linea.restablecer();
        assert.deepEqual(await esperarFilas(pagina, 10, 30000), enviados.map(() => 'hecho'));
        await pagina.waitForFunction(() => document.getElementById('lote-tiempo').textContent === 'Terminado');
        assert.equal(await pagina.textContent('#lote-texto'), 'Publicados 10 de 10');
        for (const f of enviados) {
            const { cuerpo } = await traer(contexto, `${BASE}/uploads/${host}/${encodeURIComponent(f.name)}`);
            assert.ok(cuerpo.equals(f.buffer), `${f.name} stored whole`);
        }
    });
});

test('los fallidos se reintentan juntos, con su botón o con «Publicar», y el lote nunca dice «Terminado» con fallos', async () => {
    const host = hostUnico('fallidos');
    const estorbo = path.join(DIR, 'uploads', host);
    mkdirSync(path.dirname(estorbo), { recursive: true });
    await conPagina(navegador(), async ({ contexto, pagina }) => {
        const peticiones = vigilarPublicaciones(pagina);
        // The host folder is a file: every publication gets a 500.
        writeFileSync(estorbo, 'no soy una carpeta\n');
        const rondas = [
            { nombres: ['uno.txt', 'dos.txt', 'tres.txt'], reintentar: () => pagina.click('#reintentar-todo') },
            { nombres: ['cuatro.txt', 'cinco.txt'], reintentar: () => pagina.click('#publicar') },
        ];
        for (const [i, r] of rondas.entries()) {
            if (i > 0) {
                rmSync(estorbo, { recursive: true });
                writeFileSync(estorbo, 'otra vez un archivo\n');
                await pagina.click('#limpiar');
            }
            const enviados = r.nombres.map((n) => archivo(n, `${n}\n`));
            assert.deepEqual(await publicar(pagina, host, enviados), enviados.map(() => 'error'));
            const n = enviados.length;
            assert.equal(await pagina.textContent('#lote-texto'), `Publicados 0 de ${n} · ${n} con error`);
            assert.equal(await pagina.textContent('#lote-tiempo'), `Faltan ${n} por publicar`);
            assert.equal(await pagina.getAttribute('#lote-progreso', 'value'), '0');
            assert.equal(await pagina.isVisible('#reintentar-todo'), true);

            rmSync(estorbo);
            const antes = peticiones.length;
            await r.reintentar();
            assert.deepEqual(await esperarFilas(pagina, n), enviados.map(() => 'hecho'));
            assert.equal(peticiones.length, antes + n, 'one request per failed file');
            await pagina.waitForFunction(() => document.getElementById('lote-tiempo').textContent === 'Terminado');
            assert.equal(await pagina.textContent('#lote-texto'), `Publicados ${n} de ${n}`);
            assert.equal(await pagina.isVisible('#reintentar-todo'), false);
            assert.equal(await pagina.locator('#zona.falta').count(), 0, 'the drop zone is not marked');
            for (const f of enviados) {
                assert.equal((await traer(contexto, `${BASE}/uploads/${host}/${f.name}`)).cuerpo.toString(), `${f.name}\n`);
            }
        }
    });
    rmSync(estorbo, { recursive: true, force: true });
});

test('lo guardado se compara con lo enviado: tamaño, primeros y últimos bytes; un fallo se puede reintentar', async () => {
    const host = hostUnico('comprobar');
    const contenido = bytesDePrueba(10000);
    const otroFinal = Buffer.from(contenido);
    otroFinal[9999] ^= 0xff;
    const otroPrincipio = Buffer.from(contenido);
    otroPrincipio[5] ^= 0xff;
    const casos = [
        { disco: null, mensaje: /no aparece en el servidor/ },
        { disco: contenido.subarray(0, 6000), mensaje: /el servidor tiene 6000 bytes de 10\.000/ },
        { disco: otroFinal, mensaje: /los bytes 5904 a 9999 no coinciden/ },
        { disco: otroPrincipio, mensaje: /los bytes 0 a 4095 no coinciden/ },
    ];
    await conPagina(navegador(), async ({ contexto, pagina }) => {
        await pagina.fill('#host', host);
        for (const [i, c] of casos.entries()) {
            const nombre = `comprobado ${i}.bin`;
            if (c.disco) carpetaEnDisco(host, { [nombre]: c.disco });
            // A receipt for a file that the server did not store as it was sent.
            await pagina.route('**/publicar', (ruta) => ruta.fulfill({
                status: 200, contentType: 'application/json',
                body: JSON.stringify({ exito: true, fecha: '2026-01-01 00:00:00', host, url: 'http://x/' }),
            }));
            await elegir(pagina, [archivo(nombre, contenido)]);
            await pagina.click('#publicar');
            // The file is already there: the page warns first.
            if (c.disco) await pagina.getByRole('button', { name: 'Publicar igualmente' }).click();
            await pagina.waitForFunction((n) => document.querySelectorAll('#cola > li')[n]?.dataset.estado === 'error', i);
            const fila = filas(pagina).nth(i);
            assert.match(await fila.locator('.archivo-estado').textContent(), c.mensaje, `case ${i}`);
            assert.equal(await fila.locator('a.enlace-archivo').count(), 0);
            await pagina.unroute('**/publicar');
            await fila.getByRole('button', { name: `Reintentar «${nombre}»` }).click();
            await pagina.waitForFunction((n) => document.querySelectorAll('#cola > li')[n]?.dataset.estado === 'hecho', i);
            assert.ok((await traer(contexto, `${BASE}/uploads/${host}/${encodeURIComponent(nombre)}`)).cuerpo.equals(contenido));
        }
    });
});

test('salir de la página con archivos en camino pide confirmación; sin nada en camino, no', async () => {
    const host = hostUnico('salir');
    await conLinea(navegador(), { bytesPorSegundo: 50 * 1024 }, async ({ pagina, linea }) => {
        const dialogos = [];
        pagina.on('dialog', (d) => {
            dialogos.push(d.type());
            d.dismiss();
        });
        await pagina.fill('#host', host);
        await elegir(pagina, [archivo('lento.bin', bytesDePrueba(150 * 1024))]);
        await pagina.click('#publicar');
        await pagina.waitForFunction(() => document.querySelector('#cola progress')?.value > 0);
        await pagina.close({ runBeforeUnload: true });
        await pagina.waitForTimeout(500);
        assert.deepEqual(dialogos, ['beforeunload']);
        assert.equal(pagina.isClosed(), false, 'the page stays when the user says so');
        linea.limitar(Infinity);
        assert.deepEqual(await esperarFilas(pagina, 1), ['hecho']);
        await pagina.close({ runBeforeUnload: true });
        await pagina.waitForEvent('close', { timeout: 5000 });
        assert.deepEqual(dialogos, ['beforeunload']);
    });
});
