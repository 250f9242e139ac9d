// Browsing the uploads tree in the page: a folder at /?host=, sizes, dates and order, subfolders
// and the browser's history, filtering, a folder of 10,000 entries, previews, links and QR codes.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
    archivo, BASE, BASE_OTRO_NOMBRE, carpetaEnDisco, conContexto, conPagina, esperarCarpeta,
    elegir, esperarFilas, filasCarpeta, hostUnico, leerQR, navegadorCompartido, traer, vigilarPortapapeles,
} from './apoyo.mjs';

const navegador = navegadorCompartido();

const nombres = async (pagina) => (await filasCarpeta(pagina)).map((f) => f.nombre);
const migas = (pagina) => pagina.locator('#migas li').allTextContents();

test('una carpeta en /?host=: tamaños, fechas, orden, subcarpetas con migas, atrás y adelante', async () => {
    const host = hostUnico('navegar');
    const fechas = {
        grande: new Date('2023-03-03T10:00:00Z'),
        pequeno: new Date('2024-01-01T12:30:00Z'),
        mediano: new Date('2025-06-15T08:15:00Z'),
    };
    carpetaEnDisco(host, {
        'grande.bin': { contenido: Buffer.alloc(50000), fecha: fechas.grande },
        'pequeño.txt': { contenido: '0123456789', fecha: fechas.pequeno },
        'mediano.bin': { contenido: Buffer.alloc(2000), fecha: fechas.mediano },
        'sub/dentro.txt': 'dentro\n',
    });
    await conPagina(navegador(), `/?host=${host}`, async ({ pagina }) => {
        await esperarCarpeta(pagina, 4);
        assert.equal(await pagina.inputValue('#host'), host);
        assert.equal(await pagina.textContent('#titulo-archivos'), `Carpeta «${host}»`);
        const filas = await filasCarpeta(pagina);
        assert.deepEqual(filas.map((f) => [f.nombre, f.tamano]), [
            ['sub', 'Carpeta'], ['grande.bin', '50 kB'], ['mediano.bin', '2 kB'], ['pequeño.txt', '10 B'],
        ]);
        assert.equal(filas[1].fecha, fechas.grande.toISOString());
        assert.equal(filas[3].fecha, fechas.pequeno.toISOString());

        // Folders stay first; the rest follows the chosen order.
        const ordenes = [
            ['tamano-desc', ['sub', 'grande.bin', 'mediano.bin', 'pequeño.txt']],
            ['tamano', ['sub', 'pequeño.txt', 'mediano.bin', 'grande.bin']],
            ['fecha-desc', ['sub', 'mediano.bin', 'pequeño.txt', 'grande.bin']],
            ['fecha', ['sub', 'grande.bin', 'pequeño.txt', 'mediano.bin']],
            ['nombre-desc', ['sub', 'pequeño.txt', 'mediano.bin', 'grande.bin']],
        ];
        for (const [valor, esperado] of ordenes) {
            await pagina.selectOption('#orden', valor);
            await pagina.waitForFunction(() => !/Leyendo/.test(document.getElementById('resumen-archivos').textContent));
            assert.deepEqual(await nombres(pagina), esperado, valor);
        }

        // A subfolder opens in place, with breadcrumbs, as a step of the browser's history.
        await pagina.click('#lista-archivos >> text=sub');
        await esperarCarpeta(pagina, 1);
        assert.deepEqual(await nombres(pagina), ['dentro.txt']);
        assert.equal(new URL(pagina.url()).search, `?host=${host}&ruta=sub`);
        assert.deepEqual(await migas(pagina), ['Todo lo publicado', host, 'sub']);
        assert.equal(await pagina.getAttribute('#migas li:last-child span', 'aria-current'), 'page');
        assert.equal(await pagina.getAttribute('#ver-listado', 'href'), `${BASE}/uploads/${host}/sub/`);

        await pagina.goBack();
        await esperarCarpeta(pagina, 4);
        assert.equal(new URL(pagina.url()).search, `?host=${host}`);
        await pagina.goForward();
        await esperarCarpeta(pagina, 1);
        assert.deepEqual(await migas(pagina), ['Todo lo publicado', host, 'sub']);

        // The root lists the host folders; opening one sets the host field.
        await pagina.click('#migas >> text=Todo lo publicado');
        await pagina.waitForFunction((h) => Array.from(document.querySelectorAll('#lista-archivos .fila-nombre'))
            .some((a) => a.textContent === h), host);
        assert.equal(new URL(pagina.url()).search, '?host=');
        assert.equal(await pagina.inputValue('#host'), '');
        assert.equal(await pagina.textContent('#titulo-archivos'), 'Todo lo publicado');
        await pagina.locator('#lista-archivos .fila-nombre', { hasText: host }).click();
        await esperarCarpeta(pagina, 4);
        assert.equal(await pagina.inputValue('#host'), host);
        await pagina.goBack();
        await pagina.waitForFunction(() => document.getElementById('host').value === '');
        assert.equal(await pagina.textContent('#titulo-archivos'), 'Todo lo publicado');
    });
});

test('el filtro no distingue mayúsculas ni acentos', async () => {
    const host = hostUnico('filtro');
    carpetaEnDisco(host, {
        'Canción de cuna.mp3': 'a', 'cancion.txt': 'b', 'ÑANDÚ.txt': 'c', 'Otro.txt': 'd', 'CANCIONERO/x.txt': 'e',
    });
    await conPagina(navegador(), `/?host=${host}`, async ({ pagina }) => {
        await esperarCarpeta(pagina, 5);
        const casos = [
            ['cancion', ['CANCIONERO', 'Canción de cuna.mp3', 'cancion.txt']],
            ['CANCIÓN', ['CANCIONERO', 'Canción de cuna.mp3', 'cancion.txt']],
            ['nandu', ['ÑANDÚ.txt']],
            [' de cuna ', ['Canción de cuna.mp3']],
            ['zzz', []],
            ['', ['CANCIONERO', 'Canción de cuna.mp3', 'cancion.txt', 'ÑANDÚ.txt', 'Otro.txt']],
        ];
        for (const [texto, esperado] of casos) {
            await pagina.fill('#filtro', texto);
            assert.deepEqual(await nombres(pagina), esperado, JSON.stringify(texto));
        }
        await pagina.fill('#filtro', 'nandu');
        assert.equal(await pagina.textContent('#resumen-archivos'), '1 de 5 elementos coinciden con el filtro.');
    });
});

test('diez mil entradas: solo se pintan las filas a la vista y sus datos se piden pocos a la vez', async (t) => {
    const host = hostUnico('diezmil');
    const archivos = {};
    for (let i = 0; i < 10000; i++) archivos[`f${String(i).padStart(5, '0')}.txt`] = String(i);
    carpetaEnDisco(host, archivos);
    await conContexto(navegador(), { viewport: { width: 1280, height: 900 } }, async (contexto) => {
        const pagina = await contexto.newPage();
        // Counted in the page: a request is open until its reply reaches the page's code.
        await pagina.addInitScript(() => {
            const cuenta = { total: 0, abiertas: 0, maximo: 0 };
            window.cabezas = cuenta;
            const original = window.fetch;
            window.fetch = (recurso, opciones) => {
                if (opciones?.method !== 'HEAD') return original(recurso, opciones);
                cuenta.total++;
                cuenta.maximo = Math.max(cuenta.maximo, ++cuenta.abiertas);
                return original(recurso, opciones).finally(() => { cuenta.abiertas--; });
            };
        });
        await pagina.goto(`/?host=${host}`);
        await pagina.waitForFunction(() => performance.getEntriesByName('publicador:primeras-filas').length > 0, null, { timeout: 30000 });
        // From the listing's last byte to the first rows on screen, as the browser timed it.
        const ms = await pagina.evaluate((host) => {
            const listado = performance.getEntriesByType('resource').find((r) => r.name.endsWith(`/uploads/${host}/`));
            return performance.getEntriesByName('publicador:primeras-filas')[0].startTime - listado.responseEnd;
        }, host);
        t.diagnostic(`10000 entries: first rows ${Math.round(ms)} ms after the listing arrived`);
        assert.equal(await pagina.textContent('#resumen-archivos'), '10.000 elementos.');
        const pintadas = () => pagina.locator('#lista-archivos > li').count();
        assert.ok((await pintadas()) < 60, `${await pintadas()} rows in the document`);
        assert.equal((await nombres(pagina))[0], 'f00000.txt');

        // Scrolled to the middle, the rows there are drawn, and still only those.
        await pagina.$eval('#desplazable', (d) => {
            d.scrollIntoView();
            d.scrollTop = d.scrollHeight / 2;
        });
        await pagina.waitForFunction(() => Array.from(document.querySelectorAll('#lista-archivos .fila-nombre'))
            .some((a) => a.textContent === 'f05000.txt'));
        assert.ok((await pintadas()) < 60);
        await pagina.waitForFunction(() => {
            const d = document.getElementById('desplazable');
            const caja = d.getBoundingClientRect();
            const fila = document.elementFromPoint(caja.left + caja.width / 2, caja.top + 5)?.closest('li');
            return fila && fila.querySelector('.fila-tamano').textContent !== '…';
        });
        const alto = await pagina.$eval('#lista-archivos', (l) => l.getBoundingClientRect().height);
        assert.ok(alto > 10000 * 40, `the list is as tall as 10,000 rows (${alto} px)`);

        // Sizes and dates only for what was on screen, never more than six requests at once.
        const cabezas = await pagina.evaluate(() => window.cabezas);
        assert.ok(cabezas.total < 200, `${cabezas.total} HEAD requests`);
        assert.ok(cabezas.maximo <= 6, `${cabezas.maximo} HEAD requests at once`);

        await pagina.fill('#filtro', 'F0999');
        assert.deepEqual((await nombres(pagina)).length, 10);
        assert.equal(await pagina.textContent('#resumen-archivos'), '10 de 10.000 elementos coinciden con el filtro.');
    });
});

test('vista previa de imagen, texto, audio, vídeo y PDF, con descargar y abrir', async () => {
    const host = hostUnico('vista');
    await conPagina(navegador(), '/', async ({ contexto, pagina }) => {
        // A real PNG, drawn by the browser itself.
        const png = await pagina.evaluate(() => {
            const c = document.createElement('canvas');
            c.width = 40;
            c.height = 30;
            const g = c.getContext('2d');
            g.fillStyle = '#c33';
            g.fillRect(0, 0, 40, 30);
            return c.toDataURL('image/png').split(',')[1];
        });
        carpetaEnDisco(host, {
            'foto.png': Buffer.from(png, 'base64'),
            'léeme ñ.txt': 'primera línea\nñandú & <b>no es html</b>\n',
            'pista.mp3': 'no es audio',
            'clip.mp4': 'no es vídeo',
            'doc.pdf': '%PDF-1.4\n',
            'datos.bin': Buffer.alloc(10),
        });
        await pagina.goto(`/?host=${host}`);
        await esperarCarpeta(pagina, 6);
        const dialogo = pagina.locator('#vista');
        const enlace = (nombre) => `${BASE}/uploads/${host}/${encodeURIComponent(nombre)}`;
        // A preview opened from the list goes back in the history when it closes, a moment after
        // the dialog has gone; a navigation started before that back is done would be cut short.
        const cerrada = async () => {
            await dialogo.waitFor({ state: 'hidden' });
            await pagina.waitForFunction(() => !new URLSearchParams(location.search).has('ver'));
        };

        await pagina.click('#lista-archivos >> text=foto.png');
        await dialogo.waitFor();
        await pagina.waitForFunction(() => document.querySelector('#vista-contenido img')?.naturalWidth === 40);
        assert.equal(await pagina.textContent('#vista-titulo'), 'foto.png');
        assert.equal(new URL(pagina.url()).searchParams.get('ver'), 'foto.png');
        assert.equal(await pagina.getAttribute('#vista-descargar', 'href'), enlace('foto.png'));
        assert.equal(await pagina.getAttribute('#vista-descargar', 'download'), 'foto.png');
        assert.equal(await pagina.getAttribute('#vista-abrir', 'href'), enlace('foto.png'));
        assert.equal((await traer(contexto, enlace('foto.png'))).tipo, 'image/png');
        // Back closes the preview and stays in the folder.
        await pagina.goBack();
        await dialogo.waitFor({ state: 'hidden' });
        assert.equal(new URL(pagina.url()).search, `?host=${host}`);

        await pagina.click('#lista-archivos >> text=léeme ñ.txt');
        await pagina.waitForFunction(() => !/Cargando/.test(document.querySelector('#vista-contenido pre')?.textContent ?? 'Cargando'));
        assert.equal(await pagina.textContent('#vista-contenido pre'), 'primera línea\nñandú & <b>no es html</b>\n');
        assert.match(await pagina.textContent('#vista-datos'), /^\d+ B · /);
        await pagina.click('#vista-cerrar');
        await cerrada();
        assert.equal(new URL(pagina.url()).searchParams.get('ver'), null);

        const casos = [
            ['pista.mp3', 'audio'], ['clip.mp4', 'video'], ['doc.pdf', 'iframe'], ['datos.bin', 'p'],
        ];
        // These files are not real media: the element that the page puts up first is what counts
        // (it then says that the browser cannot play them).
        for (const [nombre, etiqueta] of casos) {
            await pagina.evaluate(() => {
                window.primerHijo = null;
                new MutationObserver((cambios, observador) => {
                    const e = cambios[0].addedNodes[0];
                    window.primerHijo = { etiqueta: e.localName, src: e.getAttribute('src') };
                    observador.disconnect();
                }).observe(document.getElementById('vista-contenido'), { childList: true });
            });
            await pagina.click(`#lista-archivos >> text=${nombre}`);
            await dialogo.waitFor();
            const hijo = await pagina.evaluate(() => window.primerHijo);
            assert.equal(hijo.etiqueta, etiqueta, nombre);
            if (etiqueta !== 'p') assert.equal(hijo.src, enlace(nombre), nombre);
            await pagina.keyboard.press('Escape');
            await cerrada();
        }

        // A link to a preview opens it.
        await pagina.goto(`/?host=${host}&ver=${encodeURIComponent('léeme ñ.txt')}`);
        await pagina.waitForFunction(() => /ñandú/.test(document.querySelector('#vista-contenido pre')?.textContent ?? ''));
        assert.equal(await pagina.textContent('#vista-titulo'), 'léeme ñ.txt');
    });
});

test('copiar enlace y código QR de archivos y carpetas; aviso en localhost', async () => {
    const host = `compartir ñ ${hostUnico('q')}`;
    const largo = `${'ñ'.repeat(120)}.txt`;
    carpetaEnDisco(host, { 'canción ñandú.txt': 'hola\n', [largo]: 'largo\n' });
    const hostCodificado = encodeURIComponent(host);
    await conContexto(navegador(), { deviceScaleFactor: 2 }, async (contexto) => {
        const copiado = await vigilarPortapapeles(contexto);
        const pagina = await contexto.newPage();
        await pagina.goto(`/?host=${hostCodificado}`);
        await esperarCarpeta(pagina, 2);
        const portapapeles = () => copiado(pagina);

        await pagina.getByRole('button', { name: 'Copiar enlace de «canción ñandú.txt»' }).click();
        await pagina.waitForFunction(() => /Enlace copiado/.test(document.getElementById('nota').textContent));
        const enlace = `${BASE}/uploads/${hostCodificado}/canci%C3%B3n%20%C3%B1and%C3%BA.txt`;
        assert.equal(await portapapeles(), enlace);
        assert.equal((await traer(contexto, enlace)).cuerpo.toString(), 'hola\n');
        await pagina.click('#copiar-carpeta');
        assert.equal(await portapapeles(), `${BASE}/?host=${hostCodificado}#archivos`);

        // The QR code holds the encoded link; the link is shown decoded.
        const casos = [
            { nombre: 'canción ñandú.txt', texto: `${BASE}/uploads/${host}/canción ñandú.txt`, href: enlace },
            { nombre: largo, texto: `${BASE}/uploads/${host}/${largo}`, href: `${BASE}/uploads/${hostCodificado}/${encodeURIComponent(largo)}` },
        ];
        for (const c of casos) {
            await pagina.getByRole('button', { name: `Código QR de «${c.nombre}»` }).click();
            const dialogo = pagina.getByRole('dialog', { name: `Compartir «${c.nombre}»` });
            await dialogo.waitFor();
            assert.equal(await pagina.textContent('#compartir-enlace'), c.texto);
            assert.equal(await pagina.getAttribute('#compartir-enlace', 'href'), c.href);
            assert.equal(await leerQR(contexto, pagina.locator('#qr svg')), c.href, c.nombre);
            assert.match(await pagina.textContent('#compartir-local'), /127\.0\.0\.1:8080.*dirección de red/);
            await pagina.click('#compartir-cerrar');
        }
        assert.ok(Number(await pagina.getAttribute('#qr svg', 'data-version')) >= 20, 'the long link needs a large version');

        await pagina.click('#qr-carpeta');
        assert.equal(await leerQR(contexto, pagina.locator('#qr svg')), `${BASE}/?host=${hostCodificado}#archivos`);
        assert.equal(await pagina.textContent('#compartir-enlace'), `${BASE}/?host=${host}#archivos`);
    });

    // Opened under a name that other devices can use, the page says nothing about it.
    await conContexto(navegador(), { baseURL: BASE_OTRO_NOMBRE }, async (otro) => {
        const pagina = await otro.newPage();
        await pagina.goto(`/?host=${hostCodificado}`);
        await esperarCarpeta(pagina, 2);
        await pagina.getByRole('button', { name: 'Código QR de «canción ñandú.txt»' }).click();
        assert.equal(await pagina.isVisible('#compartir-local'), false);
        assert.equal(await pagina.getAttribute('#compartir-enlace', 'href'), `${BASE_OTRO_NOMBRE}/uploads/${hostCodificado}/canci%C3%B3n%20%C3%B1and%C3%BA.txt`);
    });
});

test('con una subcarpeta abierta, la página dice dónde irán los archivos y después los muestra allí', async () => {
    const host = hostUnico('destino');
    carpetaEnDisco(host, { 'sub/dentro.txt': 'dentro\n', 'antes.txt': 'antes\n' });
    await conPagina(navegador(), `/?host=${host}&ruta=sub`, async ({ pagina }) => {
        await esperarCarpeta(pagina, 1);
        assert.equal(await pagina.textContent('#destino'), `Los archivos se publicarán en la carpeta «${host}» ` +
            `(${BASE}/uploads/${host}/). No en la subcarpeta «sub» que tienes abierta abajo: desde aquí solo se publica en la carpeta principal.`);
        assert.equal(await pagina.textContent('#curl-etiqueta'),
            `Comando de curl para publicar en la carpeta «${host}» (cambia «archivo» por tu archivo)`);

        await elegir(pagina, [archivo('nuevo.txt', 'nuevo\n')]);
        await pagina.click('#publicar');
        assert.deepEqual(await esperarFilas(pagina, 1), ['hecho']);
        // The host's folder comes on screen, with the new file in it.
        await pagina.waitForFunction(() => new URL(location.href).search === new URL(location.href).search.split('&')[0] &&
            Array.from(document.querySelectorAll('#lista-archivos .fila-nombre')).some((a) => a.textContent === 'nuevo.txt'));
        assert.equal(new URL(pagina.url()).search, `?host=${host}`);
        assert.deepEqual(await nombres(pagina), ['sub', 'antes.txt', 'nuevo.txt']);
        assert.doesNotMatch(await pagina.textContent('#destino'), /subcarpeta/);
        // Back returns to the subfolder.
        await pagina.goBack();
        await esperarCarpeta(pagina, 1);

        await pagina.fill('#host', '');
        assert.equal(await pagina.textContent('#destino'), `Los archivos se publicarán en la raíz (${BASE}/uploads/).`);
    });
});

test('tres mil entradas por fecha: progreso mientras llegan los datos, ordenadas al llegar, y recordadas', async (t) => {
    const host = hostUnico('tresmil');
    const archivos = {};
    const base = Date.UTC(2020, 0, 1);
    // Dates in another order than the names: the 3,000th name is the oldest.
    for (let i = 0; i < 3000; i++) {
        archivos[`g${String(i).padStart(4, '0')}.txt`] = { contenido: String(i), fecha: new Date(base + (2999 - i) * 60000) };
    }
    carpetaEnDisco(host, archivos);
    await conContexto(navegador(), { viewport: { width: 1280, height: 900 } }, async (contexto) => {
        const pagina = await contexto.newPage();
        await pagina.addInitScript(() => {
            const cuenta = { total: 0, abiertas: 0, maximo: 0, repetidas: 0, vistas: new Set() };
            window.cabezas = cuenta;
            const original = window.fetch;
            window.fetch = (recurso, opciones) => {
                if (opciones?.method !== 'HEAD') return original(recurso, opciones);
                cuenta.total++;
                if (cuenta.vistas.has(String(recurso))) cuenta.repetidas++;
                cuenta.vistas.add(String(recurso));
                cuenta.maximo = Math.max(cuenta.maximo, ++cuenta.abiertas);
                return original(recurso, opciones).finally(() => { cuenta.abiertas--; });
            };
            // Every text the summary takes, and the values of the progress bar.
            window.resumenes = [];
            new MutationObserver(() => {
                const p = document.getElementById('progreso-datos');
                window.resumenes.push({ texto: document.getElementById('resumen-archivos').textContent, valor: p && !p.hidden ? p.value : null });
            }).observe(document, { subtree: true, childList: true, characterData: true, attributes: true, attributeFilter: ['value'] });
        });
        await pagina.goto(`/?host=${host}`);
        await pagina.waitForFunction(() => document.getElementById('resumen-archivos').textContent.startsWith('3000 elementos'));
        // Timed from the change of order to the summary's last word on the reading, as it is
        // written: polling every frame would make the browser paint all the while.
        const ms = await pagina.evaluate(async () => {
            const orden = document.getElementById('orden');
            const resumen = document.getElementById('resumen-archivos');
            const inicio = performance.now();
            const fin = new Promise((listo) => {
                const observador = new MutationObserver(() => {
                    if (/Leyendo/.test(resumen.textContent)) return;
                    observador.disconnect();
                    listo(performance.now());
                });
                observador.observe(resumen, { childList: true, characterData: true, subtree: true });
            });
            orden.value = 'fecha';
            orden.dispatchEvent(new Event('change'));
            return (await fin) - inicio;
        });
        t.diagnostic(`3000 entries sorted by date in ${Math.round(ms)} ms`);
        assert.equal((await filasCarpeta(pagina))[0].nombre, 'g2999.txt');
        const cabezas = await pagina.evaluate(() => ({ ...window.cabezas, vistas: undefined }));
        assert.ok(cabezas.maximo <= 6, `${cabezas.maximo} HEAD requests at once`);
        assert.equal(cabezas.repetidas, 0);
        // While they came, the summary said how far it had got, and the first rows were sorted
        // before the last reply.
        const resumenes = await pagina.evaluate(() => window.resumenes);
        const valores = resumenes.map((r) => r.valor).filter((v) => v !== null);
        assert.ok(valores.some((v) => v > 0 && v < 3000), `progress: ${valores.slice(0, 5).join(' ')}`);
        assert.ok(resumenes.some((r) => /Leyendo tamaños y fechas: \d+ de 3000/.test(r.texto)));

        // Another folder and back: what was learnt is kept.
        await pagina.click('#migas >> text=Todo lo publicado');
        await pagina.waitForFunction(() => document.getElementById('titulo-archivos').textContent === 'Todo lo publicado');
        await pagina.goBack();
        await pagina.waitForFunction(() => /^3000 elementos\.$/.test(document.getElementById('resumen-archivos').textContent));
        assert.equal((await filasCarpeta(pagina))[0].nombre, 'g2999.txt');
        assert.equal(await pagina.evaluate(() => window.cabezas.repetidas), 0, 'nothing asked twice');
    });
});
