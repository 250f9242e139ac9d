// Publishing through the main page with JavaScript: one file, several, dropped files, progress,
// cancel and retry, awkward names, the host rule, server errors and the overwrite warnings.
import assert from 'node:assert/strict';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import {
    abrir, archivo, BASE, bytesDePrueba, carpetaEnDisco, conLinea, conPagina, DIR, elegir, esperarFilas, filas, hostUnico,
    navegadorCompartido, nombresDelPanel, publicar, traer, vigilarPublicaciones, vigilarSimultaneas,
} from './apoyo.mjs';

const navegador = navegadorCompartido();

const enlaceDe = (fila) => fila.locator('a.enlace-archivo').getAttribute('href');

test('un archivo: se publica, su enlace devuelve los mismos bytes y aparece en el listado', async () => {
    const host = hostUnico('uno');
    await conPagina(navegador(), `/?host=${encodeURIComponent(host)}`, async ({ contexto, pagina }) => {
        assert.equal(await pagina.inputValue('#host'), host, 'the host comes from ?host=');
        const contenido = bytesDePrueba(70000);
        await elegir(pagina, [archivo('datos.bin', contenido)]);
        await pagina.click('#publicar');
        assert.deepEqual(await esperarFilas(pagina, 1), ['hecho']);

        const fila = filas(pagina).first();
        const enlace = await enlaceDe(fila);
        assert.equal(enlace, `${BASE}/uploads/${host}/datos.bin`);
        const { status, cuerpo } = await traer(contexto, enlace);
        assert.equal(status, 200);
        assert.ok(cuerpo.equals(contenido), 'the stored file holds the bytes sent');

        const recibo = await fila.locator('dl.recibo').innerText();
        assert.match(recibo, /Fecha\s+\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}/);
        assert.match(recibo, new RegExp(`Carpeta\\s+${host}`));
        assert.equal(await fila.locator('a.enlace-listado').getAttribute('href'), `${BASE}/?host=${host}#archivos`);
        assert.doesNotMatch(await pagina.content(), /192\.168\.|10\.\d+\.\d+\.\d+/, 'no link to the receipt url');

        await pagina.waitForFunction(() => document.querySelectorAll('#lista-archivos a.fila-nombre').length === 1);
        assert.deepEqual(await nombresDelPanel(pagina), ['datos.bin']);
        assert.equal(await pagina.locator('#lista-archivos a.fila-nombre').getAttribute('href'), enlace);

        // The host value is remembered for the next visit.
        const otra = await contexto.newPage();
        await otra.goto('/');
        assert.equal(await otra.inputValue('#host'), host);
    });
});

test('tres archivos: tres peticiones, una tras otra, y el panel las ordena y filtra', async () => {
    const host = hostUnico('tres');
    await conPagina(navegador(), async ({ contexto, pagina }) => {
        const peticiones = vigilarPublicaciones(pagina);
        const simultaneas = await vigilarSimultaneas(pagina);
        const enviados = ['beta.txt', 'alfa.txt', 'gamma 10.txt'].map((n) => archivo(n, bytesDePrueba(50000)));
        assert.deepEqual(await publicar(pagina, host, enviados), ['hecho', 'hecho', 'hecho']);

        assert.equal(peticiones.length, 3);
        assert.equal(await simultaneas(), 1, 'one request at a time');
        for (const [i, f] of enviados.entries()) {
            const { cuerpo } = await traer(contexto, await enlaceDe(filas(pagina).nth(i)));
            assert.ok(cuerpo.equals(f.buffer), `${f.name} stored whole`);
        }

        await pagina.waitForFunction(() => document.querySelectorAll('#lista-archivos a.fila-nombre').length === 3);
        assert.deepEqual(await nombresDelPanel(pagina), ['alfa.txt', 'beta.txt', 'gamma 10.txt']);
        await pagina.selectOption('#orden', 'nombre-desc');
        assert.deepEqual(await nombresDelPanel(pagina), ['gamma 10.txt', 'beta.txt', 'alfa.txt']);
        await pagina.fill('#filtro', 'A.T');
        assert.deepEqual(await nombresDelPanel(pagina), ['beta.txt', 'alfa.txt']);
        assert.match(await pagina.textContent('#resumen-archivos'), /2 de 3/);
    });
});

test('archivos soltados en la zona se publican', async () => {
    const host = hostUnico('soltar');
    await conPagina(navegador(), async ({ contexto, pagina }) => {
        await pagina.fill('#host', host);
        const datos = await pagina.evaluateHandle(() => {
            const dt = new DataTransfer();
            dt.items.add(new File(['primero\n'], 'uno.txt', { type: 'text/plain' }));
            dt.items.add(new File(['segundo\n'], 'dos.txt', { type: 'text/plain' }));
            return dt;
        });
        await pagina.dispatchEvent('#zona', 'dragenter', { dataTransfer: datos });
        await pagina.dispatchEvent('#zona', 'dragover', { dataTransfer: datos });
        assert.ok(await pagina.locator('#zona.arrastrando').count(), 'the zone shows that it takes the drop');
        await pagina.dispatchEvent('#zona', 'drop', { dataTransfer: datos });
        assert.equal(await filas(pagina).count(), 2);
        await pagina.click('#publicar');
        assert.deepEqual(await esperarFilas(pagina, 2), ['hecho', 'hecho']);
        assert.equal((await traer(contexto, `${BASE}/uploads/${host}/dos.txt`)).cuerpo.toString(), 'segundo\n');
    });
});

/** Records every value that the progress bars take. */
function registrarProgreso(pagina) {
    return pagina.evaluate(() => {
        window.valoresDeProgreso = [];
        new MutationObserver((cambios) => {
            for (const c of cambios) {
                if (c.target instanceof HTMLProgressElement) window.valoresDeProgreso.push(c.target.value);
            }
        }).observe(document.getElementById('cola'), { subtree: true, attributes: true, attributeFilter: ['value'] });
    });
}

test('la barra de progreso pasa por valores intermedios y muestra porcentaje y velocidad', async () => {
    const host = hostUnico('progreso');
    await conLinea(navegador(), { bytesPorSegundo: 2 * 1024 * 1024 }, async ({ pagina }) => {
        await registrarProgreso(pagina);
        await pagina.fill('#host', host);
        await elegir(pagina, [archivo('lento.bin', bytesDePrueba(8 * 1024 * 1024))]);
        await pagina.click('#publicar');
        await pagina.waitForFunction(() => {
            const c = document.querySelector('#cola .archivo-cifras');
            return c && /^\d+ % · [\d,]+ (B|kB|MB)\/s$/.test(c.textContent) && !/^(0|100) %/.test(c.textContent);
        });
        assert.deepEqual(await esperarFilas(pagina, 1), ['hecho']);
        const valores = await pagina.evaluate(() => window.valoresDeProgreso);
        const intermedios = valores.filter((v) => v > 0 && v < 100);
        assert.ok(intermedios.length >= 2, `intermediate values seen: ${valores.join(' ')}`);
        assert.deepEqual([...valores].sort((a, b) => a - b), valores, 'progress never goes back');
        assert.equal(valores.at(-1), 100);
    });
});

test('cancelar una subida la deja sin publicar; reintentar la publica', async () => {
    const host = hostUnico('cancelar');
    await conLinea(navegador(), { bytesPorSegundo: 500 * 1024 }, async ({ contexto, pagina, linea }) => {
        await pagina.fill('#host', host);
        const contenido = bytesDePrueba(4 * 1024 * 1024);
        await elegir(pagina, [archivo('grande.bin', contenido), archivo('despues.txt', 'después\n')]);
        await pagina.click('#publicar');
        await pagina.waitForFunction(() => document.querySelector('#cola progress')?.value > 0);
        await pagina.getByRole('button', { name: 'Cancelar «grande.bin»' }).click();
        // The cancelled file is not stored, and the next file goes on.
        assert.deepEqual(await esperarFilas(pagina, 2), ['cancelado', 'hecho']);
        assert.equal((await traer(contexto, `${BASE}/uploads/${host}/grande.bin`)).status, 404);

        linea.limitar(Infinity);
        const reintentar = pagina.getByRole('button', { name: 'Reintentar «grande.bin»' });
        await reintentar.click();
        await pagina.waitForFunction(() => document.querySelector('#cola > li')?.dataset.estado === 'hecho');
        const { cuerpo } = await traer(contexto, await enlaceDe(filas(pagina).first()));
        assert.ok(cuerpo.equals(contenido));
    });
});

test('nombres difíciles: el enlace que predice la página es el archivo guardado', async () => {
    // Host values and file names that need escaping in a URL, in HTML or in the form itself.
    const host = `raro ñ#?%&+ ${hostUnico('h')}`;
    const casos = [
        { nombre: 'con espacios.txt', guardado: 'con espacios.txt' },
        { nombre: 'acentos ñandú €.txt', guardado: 'acentos ñandú €.txt' },
        { nombre: 'signos #?%25&=+;,@$.txt', guardado: 'signos #?%25&=+;,@$.txt' },
        { nombre: '<b>&amp;\'.html', guardado: '<b>&amp;\'.html' },
        { nombre: 'comillas "dobles".txt', guardado: 'comillas %22dobles%22.txt' },
        { nombre: 'carpeta\\interior.txt', guardado: 'interior.txt' },
        { nombre: 'C:unidad.txt', guardado: 'unidad.txt' },
        { nombre: 'ñ:no es unidad.txt', guardado: 'ñ:no es unidad.txt' },
        { nombre: 'escape\\;punto y coma.txt', guardado: 'escape;punto y coma.txt' },
        { nombre: 'dos:puntos.txt', guardado: 'dos:puntos.txt' },
        { nombre: 'emoji 😀.txt', guardado: 'emoji 😀.txt' },
        { nombre: '.oculto', guardado: '.oculto' },
    ];
    await conPagina(navegador(), async ({ contexto, pagina }) => {
        const enviados = casos.map((c, i) => archivo(c.nombre, `contenido ${i}: ${c.nombre}\n`));
        const estados = await publicar(pagina, host, enviados);
        assert.deepEqual(estados, casos.map(() => 'hecho'));
        for (const [i, c] of casos.entries()) {
            const enlace = await enlaceDe(filas(pagina).nth(i));
            const esperado = `${BASE}/uploads/${encodeURIComponent(host)}/${encodeURIComponent(c.guardado)}`;
            assert.equal(enlace, esperado, `link of ${c.nombre}`);
            // People read the link decoded.
            const texto = await filas(pagina).nth(i).locator('a.enlace-archivo').textContent();
            assert.equal(texto, `${BASE}/uploads/${host}/${c.guardado}`, `link text of ${c.nombre}`);
            const { status, cuerpo } = await traer(contexto, enlace);
            assert.equal(status, 200, `${c.nombre} fetched`);
            assert.equal(cuerpo.toString(), enviados[i].buffer.toString(), `${c.nombre} holds its own content`);
        }
        await pagina.waitForFunction((n) => document.querySelectorAll('#lista-archivos a.fila-nombre').length === n, casos.length);
        const panel = await nombresDelPanel(pagina);
        assert.deepEqual([...panel].sort(), casos.map((c) => c.guardado).sort());
    });
});

test('regla del host: la página rechaza lo mismo que el servidor', async () => {
    const casos = [
        { host: '', valido: true },
        { host: 'normal', valido: true },
        { host: 'con espacio', valido: true },
        { host: '...', valido: true },
        { host: '.oculto', valido: true },
        { host: 'ab:c', valido: true },
        { host: 'ñ:x', valido: true },
        { host: 'a/b', valido: false },
        { host: '/', valido: false },
        { host: 'a\\b', valido: false },
        { host: '.', valido: false },
        { host: '..', valido: false },
        { host: 'c:', valido: false },
        { host: 'C:\\x', valido: false },
        { host: '1:2', valido: false },
    ];
    await conPagina(navegador(), async ({ contexto, pagina }) => {
        const peticiones = vigilarPublicaciones(pagina);
        await elegir(pagina, [archivo('regla.txt', 'regla\n')]);
        for (const c of casos) {
            await pagina.fill('#host', c.host);
            const invalido = (await pagina.getAttribute('#host', 'aria-invalid')) === 'true';
            assert.equal(!invalido, c.valido, `page verdict on ${JSON.stringify(c.host)}`);
            assert.equal(await pagina.isVisible('#host-error'), !c.valido);

            const r = await contexto.request.post(`${BASE}/publicar`, {
                multipart: { host: c.host, contenido: { name: 'regla.txt', mimeType: 'text/plain', buffer: Buffer.from('x') } },
            });
            assert.equal(r.status(), c.valido ? 200 : 400, `server verdict on ${JSON.stringify(c.host)}`);
        }
        // A refused host sends nothing and says why next to the field.
        await pagina.fill('#host', 'a/b');
        await pagina.click('#publicar');
        assert.match(await pagina.textContent('#host-error'), /«\/»/);
        assert.match(await pagina.textContent('#estado'), /Corrige el nombre de la carpeta/);
        assert.equal(await pagina.evaluate(() => document.activeElement.id), 'host');
        assert.equal(peticiones.length, 0);
    });
});

test('un 500 (el host es un archivo) muestra el mensaje del servidor y se puede reintentar', async () => {
    const host = hostUnico('ocupado');
    const estorbo = path.join(DIR, 'uploads', host);
    mkdirSync(path.dirname(estorbo), { recursive: true });
    writeFileSync(estorbo, 'no soy una carpeta\n');
    const { contexto, pagina } = await abrir(navegador());
    try {
        assert.deepEqual(await publicar(pagina, host, [archivo('dato.txt', 'dato\n')]), ['error']);
        const fila = filas(pagina).first();
        assert.equal(await fila.locator('.archivo-estado').textContent(), 'Error al guardar archivo');
        assert.match(await pagina.textContent('#estado'), /Error al guardar archivo/);

        rmSync(estorbo);
        await pagina.getByRole('button', { name: 'Reintentar «dato.txt»' }).click();
        await pagina.waitForFunction(() => document.querySelector('#cola > li')?.dataset.estado === 'hecho');
        assert.equal((await traer(contexto, `${BASE}/uploads/${host}/dato.txt`)).cuerpo.toString(), 'dato\n');
    } finally {
        rmSync(estorbo, { recursive: true, force: true });
        await contexto.close();
    }
});

test('una respuesta que no es un recibo cuenta como fallo', async () => {
    // Replies that a proxy or another server in front could give; the service itself never does.
    const casos = [
        { status: 200, tipo: 'text/html', cuerpo: '<!doctype html><p>otra cosa</p>', mensaje: /no es un recibo/ },
        { status: 200, tipo: 'application/json', cuerpo: '{"exito":false}\n', mensaje: /no es un recibo/ },
        { status: 413, tipo: 'text/plain', cuerpo: 'Demasiado grande\n', mensaje: /^Demasiado grande$/ },
        { status: 502, tipo: 'text/plain', cuerpo: '', mensaje: /código 502/ },
    ];
    await conPagina(navegador(), async ({ pagina }) => {
        for (const [i, c] of casos.entries()) {
            await pagina.route('**/publicar', (ruta) => ruta.fulfill({ status: c.status, contentType: c.tipo, body: c.cuerpo }));
            await elegir(pagina, [archivo(`r${i}.txt`, 'r\n')]);
            await pagina.click('#publicar');
            const fila = filas(pagina).nth(i);
            await pagina.waitForFunction((n) => document.querySelectorAll('#cola > li')[n]?.dataset.estado === 'error', i);
            assert.match(await fila.locator('.archivo-estado').textContent(), c.mensaje, `reply ${i}`);
            assert.equal(await fila.locator('a.enlace-archivo').count(), 0);
            await pagina.unroute('**/publicar');
        }
    });
});

test('avisa antes de reemplazar un archivo y antes de publicar index.html', async () => {
    const host = hostUnico('aviso');
    await conPagina(navegador(), async ({ contexto, pagina }) => {
        const peticiones = vigilarPublicaciones(pagina);
        await publicar(pagina, host, [archivo('a.txt', 'primera\n')]);
        assert.equal(peticiones.length, 1);

        const casos = [
            { nombre: 'a.txt', aviso: /«a\.txt» ya existe/, decision: 'Cancelar', publicado: false },
            { nombre: 'a.txt', aviso: /«a\.txt» ya existe/, decision: 'Publicar igualmente', publicado: true },
            { nombre: 'index.html', aviso: /ocupará el lugar del listado/, decision: 'Cancelar', publicado: false },
            { nombre: 'index.html', aviso: /ocupará el lugar del listado/, decision: 'Publicar igualmente', publicado: true },
        ];
        for (const c of casos) {
            const antes = peticiones.length;
            if (await pagina.isVisible('#limpiar')) await pagina.click('#limpiar');
            await elegir(pagina, [archivo(c.nombre, `${c.nombre}: segunda\n`)]);
            await pagina.click('#publicar');
            const dialogo = pagina.getByRole('dialog', { name: 'Antes de publicar' });
            await dialogo.waitFor();
            assert.match(await dialogo.innerText(), c.aviso);
            await dialogo.getByRole('button', { name: c.decision }).click();
            if (c.publicado) {
                await pagina.waitForFunction(() => document.querySelector('#cola > li:last-child')?.dataset.estado === 'hecho');
            } else {
                // The status is written once the dialog has closed: wait for it on a busy machine.
                await pagina
                    .waitForFunction(
                        () => /No se ha publicado nada/.test(document.querySelector('#estado').textContent),
                        null,
                        { timeout: 5000 },
                    )
                    .catch(() => {});
                assert.match(await pagina.textContent('#estado'), /No se ha publicado nada/);
                await pagina.getByRole('button', { name: `Quitar «${c.nombre}» de la lista` }).click();
            }
            assert.equal(peticiones.length, antes + (c.publicado ? 1 : 0), `${c.nombre}: ${c.decision}`);
        }
        assert.equal((await traer(contexto, `${BASE}/uploads/${host}/a.txt`)).cuerpo.toString(), 'a.txt: segunda\n');
        // index.html now answers for the folder, and the panel says so.
        await pagina.click('#recargar');
        await pagina.waitForFunction(() => /index\.html/.test(document.getElementById('resumen-archivos').textContent));
    });
});

test('nombres que el disco no admite se rechazan antes de enviar, y la regla de la carpeta se explica', async () => {
    const host = hostUnico('largos');
    const casos = [
        { nombre: 'a'.repeat(255), valido: true },
        { nombre: 'a'.repeat(256), valido: false, mensaje: /demasiado largo \(256 bytes; el máximo es 255/ },
        { nombre: `${'ñ'.repeat(127)}a`, valido: true },
        { nombre: 'ñ'.repeat(128), valido: false, mensaje: /demasiado largo \(256 bytes/ },
        { nombre: '..', valido: false, mensaje: /no puede llamarse «\.\.»/ },
    ];
    await conPagina(navegador(), async ({ contexto, pagina }) => {
        const peticiones = vigilarPublicaciones(pagina);
        const estados = await publicar(pagina, host, casos.map((c) => archivo(c.nombre, 'x\n')));
        assert.deepEqual(estados, casos.map((c) => (c.valido ? 'hecho' : 'error')));
        assert.equal(peticiones.length, casos.filter((c) => c.valido).length, 'refused names are never sent');
        for (const [i, c] of casos.entries()) {
            const fila = filas(pagina).nth(i);
            if (c.valido) continue;
            assert.match(await fila.locator('.archivo-estado').textContent(), c.mensaje);
            assert.equal(await fila.getByRole('button', { name: /^Reintentar/ }).count(), 0, 'nothing to retry');
        }
        // What the page refuses, the server's disk refuses too.
        const r = await contexto.request.post(`${BASE}/publicar`, {
            multipart: { host, contenido: { name: 'a'.repeat(256), mimeType: 'text/plain', buffer: Buffer.from('x') } },
        });
        assert.equal(r.status(), 500);

        await pagina.fill('#host', '9:30');
        assert.match(await pagina.textContent('#host-error'), /unidad de disco, como «C:»\. Por eso no vale «9:30»/);
        assert.match(await pagina.textContent('#host-ayuda'), /«9:30» no sirve/);
    });
});

test('un nombre que ya existe: reemplazar, conservar los dos u omitir, archivo por archivo o para todos', async () => {
    const host = hostUnico('repetidos');
    carpetaEnDisco(host, {
        'foto.png': 'foto vieja\n', 'foto (2).png': 'otra vieja\n', 'doc.txt': 'doc viejo\n', 'nota.txt': 'nota vieja\n',
        '.oculto': 'oculto viejo\n',
    });
    await conPagina(navegador(), `/?host=${host}`, async ({ contexto, pagina }) => {
        const guardado = async (nombre) => (await traer(contexto, `${BASE}/uploads/${host}/${encodeURIComponent(nombre)}`)).cuerpo.toString();
        const dialogo = pagina.getByRole('dialog', { name: 'Antes de publicar' });
        await elegir(pagina, ['foto.png', 'doc.txt', 'nota.txt', 'nuevo.txt'].map((n) => archivo(n, `${n} nuevo\n`)));
        await pagina.click('#publicar');
        await dialogo.waitFor();
        const decidir = (nombre) => dialogo.getByRole('combobox', { name: `Qué hacer con «${nombre}»` });
        assert.match(await decidir('foto.png').locator('option[value="ambos"]').textContent(), /Conservar los dos: el nuevo se llamará «foto \(3\)\.png»/);
        await decidir('foto.png').selectOption('ambos');
        await decidir('doc.txt').selectOption('omitir');
        await dialogo.getByRole('button', { name: 'Publicar igualmente' }).click();
        await esperarFilas(pagina, 4);
        assert.equal(await guardado('foto.png'), 'foto vieja\n');
        assert.equal(await guardado('foto (3).png'), 'foto.png nuevo\n');
        assert.equal(await guardado('doc.txt'), 'doc viejo\n');
        assert.equal(await guardado('nota.txt'), 'nota.txt nuevo\n');
        assert.equal(await guardado('nuevo.txt'), 'nuevo.txt nuevo\n');
        const foto = filas(pagina).filter({ hasText: 'foto.png' });
        assert.match(await foto.innerText(), /se guardó como «foto \(3\)\.png»/);
        assert.match(await foto.locator('a.enlace-archivo').getAttribute('href'), /\/foto%20\(3\)\.png$/);
        const doc = filas(pagina).filter({ hasText: 'doc.txt' });
        assert.equal(await doc.getAttribute('data-estado'), 'cancelado');
        assert.match(await doc.innerText(), /No publicado: ya existía en la carpeta/);

        // One choice for the rest of the batch.
        await pagina.click('#limpiar');
        await elegir(pagina, ['nota.txt', '.oculto', 'otro.txt'].map((n) => archivo(n, `${n} otra vez\n`)));
        await pagina.click('#publicar');
        await dialogo.waitFor();
        await dialogo.getByLabel('Con todos los que ya existen').selectOption('ambos');
        assert.equal(await decidir('.oculto').inputValue(), 'ambos');
        await dialogo.getByRole('button', { name: 'Publicar igualmente' }).click();
        await pagina.waitForFunction(() => document.querySelectorAll('#cola > li[data-estado="hecho"]').length === 3);
        assert.equal(await guardado('nota (2).txt'), 'nota.txt otra vez\n');
        assert.equal(await guardado('.oculto (2)'), '.oculto otra vez\n');
        assert.equal(await guardado('nota.txt'), 'nota.txt nuevo\n');
        assert.equal(await guardado('otro.txt'), 'otro.txt otra vez\n');
    });
});
