// The page as a whole: without JavaScript, at a deeper path, the curl line, accessibility,
// keyboard use and layout at narrow and wide screens.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';

import {
    archivo, ARTEFACTOS, BASE, bytesDePrueba, capturar, carpetaEnDisco, conContexto, conPagina,
    elegir, esperarCarpeta, esperarFilas, filas, hostUnico, navegadorCompartido, nombresDelPanel,
    publicar, traer, vigilarPortapapeles, violacionesAxe, EN_FIREFOX,
} from './apoyo.mjs';

const navegador = navegadorCompartido();

test('sin JavaScript el formulario publica y devuelve el recibo', async () => {
    const host = hostUnico('sinjs');
    await conPagina(navegador(), '/', { javaScriptEnabled: false }, async ({ contexto, pagina }) => {
        const contenido = bytesDePrueba(20000);
        await pagina.fill('#host', host);
        await pagina.setInputFiles('#contenido', archivo('plano.bin', contenido));
        const [respuesta] = await Promise.all([
            pagina.waitForResponse((r) => new URL(r.url()).pathname === '/publicar'), pagina.click('#publicar'),
        ]);
        assert.equal(new URL(respuesta.url()).pathname, '/publicar');
        assert.equal(respuesta.status(), 200);
        const recibo = JSON.parse(await respuesta.text());
        assert.equal(recibo.exito, true);
        assert.equal(recibo.host, host);
        assert.match(recibo.fecha, /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$/);
        assert.ok((await traer(contexto, `${BASE}/uploads/${host}/plano.bin`)).cuerpo.equals(contenido));
    });
});

test('abierta en /a/b/ la página publica y enlaza con rutas absolutas', async () => {
    const host = hostUnico('rutas');
    await conPagina(navegador(), `/a/b/?host=${host}`, async ({ contexto, pagina }) => {
        assert.deepEqual(await publicar(pagina, host, [archivo('hondo.txt', 'hondo\n')]), ['hecho']);
        const enlace = await filas(pagina).first().locator('a.enlace-archivo').getAttribute('href');
        assert.equal(enlace, `${BASE}/uploads/${host}/hondo.txt`);
        assert.equal((await traer(contexto, enlace)).cuerpo.toString(), 'hondo\n');
        await pagina.waitForFunction(() => document.querySelectorAll('#lista-archivos a.fila-nombre').length === 1);
        assert.deepEqual(await nombresDelPanel(pagina), ['hondo.txt']);
        // Nothing on the page points at a relative address.
        const relativas = await pagina.evaluate(() => Array.from(document.querySelectorAll('[href], [action], [src]'))
            .map((e) => e.getAttribute('href') ?? e.getAttribute('action') ?? e.getAttribute('src'))
            .filter((u) => !/^(\/|https?:|data:|#)/.test(u)));
        assert.deepEqual(relativas, []);
    });
});

test('la orden de curl publica de verdad y se copia, con o sin la API del portapapeles', async () => {
    const casos = [
        { host: hostUnico('curl'), orden: (h) => `curl -F host=${h} -F contenido=@archivo ${BASE}/publicar` },
        {
            host: `it's a @b;c ${hostUnico('x')}`,
            orden: (h) => `curl --form-string 'host=${h.replace("'", "'\\''")}' -F contenido=@archivo ${BASE}/publicar`,
        },
    ];
    const carpeta = mkdtempSync(path.join(tmpdir(), 'publicador-curl-'));
    try {
        for (const [i, c] of casos.entries()) {
            await conPagina(navegador(), async ({ contexto, pagina }) => {
                await pagina.fill('#host', c.host);
                const orden = await pagina.inputValue('#curl');
                assert.equal(orden, c.orden(c.host));
                writeFileSync(path.join(carpeta, 'archivo'), `desde curl ${i}\n`);
                const { stdout } = await promisify(execFile)('bash', ['-c', orden], { cwd: carpeta });
                assert.equal(JSON.parse(stdout).host, c.host);
                const guardado = `${BASE}/uploads/${encodeURIComponent(c.host)}/archivo`;
                assert.equal((await traer(contexto, guardado)).cuerpo.toString(), `desde curl ${i}\n`);
            });
        }
    } finally {
        rmSync(carpeta, { recursive: true, force: true });
    }

    // With the clipboard API (a secure context), and without it (plain HTTP on another machine).
    for (const sinApi of [false, true]) {
        await conContexto(navegador(), {}, async (contexto) => {
            if (sinApi) await contexto.addInitScript(() => delete Navigator.prototype.clipboard);
            const copiado = sinApi ? null : await vigilarPortapapeles(contexto);
            const pagina = await contexto.newPage();
            await pagina.goto('/?host=portapapeles');
            await pagina.click('#copiar');
            await pagina.waitForFunction(() => document.getElementById('copiar-estado').textContent !== '');
            assert.equal(await pagina.textContent('#copiar-estado'), 'Copiado.', sinApi ? 'fallback' : 'clipboard API');
            if (!sinApi) {
                assert.equal(await copiado(pagina), await pagina.inputValue('#curl'));
            }
        });
    }
});

/** A page with something in every part: a published file, a failed one, the host's files. */
async function paginaConContenido(contexto) {
    const host = hostUnico('contenido');
    const pagina = await contexto.newPage();
    await pagina.goto('/');
    await publicar(pagina, host, [archivo('informe anual.pdf', bytesDePrueba(3000)), archivo('..', 'x')]);
    await pagina.waitForFunction(() => document.querySelectorAll('#lista-archivos a.fila-nombre').length === 1);
    await pagina.setInputFiles('#contenido', [archivo('notas.txt', 'notas\n')]);
    return pagina;
}

test('axe-core no encuentra infracciones, en claro y en oscuro, con el aviso abierto', async () => {
    for (const colorScheme of ['light', 'dark']) {
        await conContexto(navegador(), { colorScheme }, async (contexto) => {
            const vacia = await contexto.newPage();
            await vacia.goto('/?host=');
            assert.deepEqual(await violacionesAxe(vacia), [], `${colorScheme}, empty page`);

            const pagina = await paginaConContenido(contexto);
            assert.deepEqual(await violacionesAxe(pagina), [], `${colorScheme}, with rows`);

            await pagina.setInputFiles('#contenido', [archivo('informe anual.pdf', 'otra\n')]);
            await pagina.click('#publicar');
            await pagina.getByRole('dialog').waitFor();
            assert.deepEqual(await violacionesAxe(pagina), [], `${colorScheme}, warning open`);
        });
    }
});

test('con el teclado: orden de tabulación, foco visible y publicar con Intro', async () => {
    const host = hostUnico('teclado');
    await conPagina(navegador(), `/?host=${host}`, async ({ pagina }) => {
        const recorrido = [];
        for (let i = 0; i < 4; i++) {
            await pagina.keyboard.press('Tab');
            recorrido.push(await pagina.evaluate(() => document.activeElement.id || document.activeElement.textContent));
        }
        assert.deepEqual(recorrido.slice(1), ['host', 'contenido', 'publicar']);
        // The chooser itself is hidden inside the drop zone: the zone shows the focus.
        await pagina.focus('#contenido');
        await pagina.keyboard.press('Shift+Tab');
        await pagina.keyboard.press('Tab');
        const contorno = await pagina.$eval('#zona', (z) => getComputedStyle(z).outlineStyle);
        assert.notEqual(contorno, 'none');

        await pagina.setInputFiles('#contenido', [archivo('tecla.txt', 'tecla\n')]);
        await pagina.focus('#host');
        await pagina.keyboard.press('Enter');
        assert.deepEqual(await esperarFilas(pagina, 1), ['hecho']);
    });
});

test('se ve bien de 320 a 1280 px: sin desbordes; capturas de 1280 y 375 px', async () => {
    for (const colorScheme of ['light', 'dark']) {
        await conContexto(navegador(), { colorScheme, viewport: { width: 1280, height: 900 } }, async (contexto) => {
            const pagina = await paginaConContenido(contexto);
            for (const ancho of [1280, 375, 320]) {
                await pagina.setViewportSize({ width: ancho, height: 900 });
                const desborde = await pagina.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
                assert.ok(desborde <= 0, `${colorScheme} ${ancho} px: ${desborde} px too wide`);
                // The page fits the curl line on its resize event, which the browser fires after
                // the new layout: wait for it (a loaded machine may take a moment).
                await pagina
                    .waitForFunction(() => {
                        const t = document.querySelector('#curl');
                        return t.scrollHeight - t.clientHeight <= 0;
                    }, null, { timeout: 5000 })
                    .catch(() => {});
                const recorte = await pagina.$eval('#curl', (t) => t.scrollHeight - t.clientHeight);
                assert.ok(recorte <= 0, `${colorScheme} ${ancho} px: the curl line is cut by ${recorte} px`);
                if (ancho !== 320) {
                    await pagina.screenshot({ path: path.join(ARTEFACTOS, `pagina-${ancho}-${colorScheme}.png`), fullPage: true });
                }
            }
        });
    }
});

test('arreglos: textos, error sin archivos, curl con carpeta rechazada, tiempo pasado, velocidad y móviles', async () => {
    const host = hostUnico('arreglos');
    await conPagina(navegador(), '/', async ({ contexto, pagina }) => {
        assert.equal(await pagina.textContent('label[for=host]'), 'Carpeta de destino');
        assert.match(await pagina.textContent('label[for=curl]'), /^Comando de curl /);
        // Told to drag where there is a mouse (headless Firefox says there is none).
        const raton = await pagina.evaluate(() => matchMedia('(any-pointer: fine)').matches);
        assert.match(await pagina.innerText('#zona-titulo'), raton ? /^Arrastra archivos o carpetas aquí/ : /^Pulsa para elegir archivos$/);

        // Publishing with nothing chosen is an error, and the drop zone says where.
        await pagina.fill('#host', host);
        await pagina.click('#publicar');
        assert.equal(await pagina.textContent('#estado'), 'Elige al menos un archivo para publicar.');
        const colores = () => pagina.evaluate(() => ({
            estado: getComputedStyle(document.getElementById('estado')).color,
            error: getComputedStyle(document.getElementById('host-error')).color,
            borde: getComputedStyle(document.getElementById('zona')).borderTopColor,
        }));
        // The zone's colours change with a short transition.
        const bordeDeError = (si) => pagina.waitForFunction((si) => {
            const error = getComputedStyle(document.getElementById('host-error')).color;
            return (getComputedStyle(document.getElementById('zona')).borderTopColor === error) === si;
        }, si);
        await bordeDeError(true);
        let c = await colores();
        assert.equal(c.estado, c.error);
        assert.equal(c.borde, c.error);
        assert.equal(await pagina.getAttribute('#contenido', 'aria-invalid'), 'true');
        assert.equal(await pagina.evaluate(() => document.activeElement.id), 'contenido');
        await elegir(pagina, [archivo('carpeta\\interior.txt', 'interior\n')]);
        await bordeDeError(false);
        c = await colores();
        assert.notEqual(c.estado, c.error);
        assert.notEqual(c.borde, c.error);
        assert.equal(await pagina.getAttribute('#contenido', 'aria-invalid'), null);

        // The name it is stored under, in the future and then in the past.
        assert.equal(await filas(pagina).first().locator('.archivo-destino').textContent(), 'se guardará como «interior.txt»');
        await pagina.click('#publicar');
        assert.deepEqual(await esperarFilas(pagina, 1), ['hecho']);
        assert.equal(await filas(pagina).first().locator('.archivo-destino').textContent(), 'se guardó como «interior.txt»');

        // A tiny file, slowed down so that its progress shows: a percentage, no speed. Only Chromium's
        // network emulation holds back so small a body (the relay's socket buffers would take it whole).
        if (!EN_FIREFOX) {
            const cdp = await contexto.newCDPSession(pagina);
            await cdp.send('Network.enable');
            await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 200 });
            await pagina.evaluate(() => {
                window.cifras = [];
                new MutationObserver(() => {
                    for (const c of document.querySelectorAll('#cola .archivo-cifras')) if (c.textContent) window.cifras.push(c.textContent);
                }).observe(document.getElementById('cola'), { subtree: true, childList: true, characterData: true });
            });
            await elegir(pagina, [archivo('once.txt', 'once bytes\n')]);
            await pagina.click('#publicar');
            assert.deepEqual(await esperarFilas(pagina, 2), ['hecho', 'hecho']);
            const cifras = await pagina.evaluate(() => window.cifras);
            assert.ok(cifras.some((t) => /^\d+ %$/.test(t)), `progress shown: ${cifras.join(' | ')}`);
            assert.ok(cifras.every((t) => !t.includes('/s')), `no speed: ${cifras.join(' | ')}`);
        }

        // A host value that the server refuses gets no curl line.
        await pagina.fill('#host', 'a/b');
        assert.equal(await pagina.isVisible('#curl'), false);
        assert.equal(await pagina.textContent('#curl-nota'), 'Corrige el nombre de la carpeta para ver el comando.');
        await pagina.fill('#host', host);
        assert.equal(await pagina.isVisible('#curl'), true);
        assert.equal(await pagina.isVisible('#curl-nota'), false);
    });

    // A phone is told to tap, not to drag.
    await conContexto(navegador(), { viewport: { width: 375, height: 812 }, isMobile: true, hasTouch: true }, async (movil) => {
        const pagina = await movil.newPage();
        await pagina.goto('/');
        assert.equal(await pagina.innerText('#zona-titulo'), 'Pulsa para elegir archivos');
    });
});

test('en un móvil, una carpeta de nombre largo se parte en líneas y no desborda', async () => {
    const host = `carpeta-de-nombre-muy-largo-${'sin-espacios-'.repeat(14)}${hostUnico('x')}`;
    await conContexto(navegador(), { viewport: { width: 375, height: 812 }, isMobile: true, hasTouch: true }, async (contexto) => {
        const pagina = await contexto.newPage();
        await pagina.goto('/');
        assert.deepEqual(await publicar(pagina, host, [archivo('a.txt', 'a\n')]), ['hecho']);
        await pagina.waitForFunction(() => document.querySelectorAll('#lista-archivos > li').length === 1);
        for (const ancho of [375, 320]) {
            await pagina.setViewportSize({ width: ancho, height: 812 });
            const medidas = await pagina.evaluate(() => ({
                documento: document.documentElement.scrollWidth - window.innerWidth,
                titulo: document.getElementById('titulo-archivos').getBoundingClientRect().right - window.innerWidth,
                migas: document.getElementById('migas').getBoundingClientRect().right - window.innerWidth,
            }));
            assert.ok(medidas.documento <= 0 && medidas.titulo <= 0 && medidas.migas <= 0, JSON.stringify(medidas));
        }
        await pagina.setViewportSize({ width: 375, height: 812 });
        assert.deepEqual(await violacionesAxe(pagina), []);
        await capturar(pagina, 'host-largo-375.png');
    });
});

test('detalles: migas sin repetir el título, el orden se lee entero, descargar desde la fila y «Ver todo lo publicado»', async () => {
    const host = hostUnico('detalles');
    carpetaEnDisco(host, { 'informe.pdf': 'pdf\n', 'sub/x.txt': 'x\n' });
    await conContexto(navegador(), { viewport: { width: 1280, height: 900 } }, async (contexto) => {
        const pagina = await contexto.newPage();
        await pagina.goto(`/?host=${host}`);
        await esperarCarpeta(pagina, 2);
        // A download action on each file's row, none on a folder's.
        const descargar = pagina.getByRole('link', { name: 'Descargar «informe.pdf»' });
        assert.equal(await descargar.getAttribute('href'), `${BASE}/uploads/${host}/informe.pdf`);
        assert.equal(await descargar.getAttribute('download'), 'informe.pdf');
        assert.equal(await pagina.locator('#lista-archivos li[data-tipo="carpeta"] [download]').count(), 0);

        // Every option of the order menu fits in it, at both widths.
        for (const ancho of [1280, 375]) {
            await pagina.setViewportSize({ width: ancho, height: 900 });
            // As wide as its longest option needs (its width when nothing limits it).
            const holgura = await pagina.$eval('#orden', (s) => {
                const ancho = s.getBoundingClientRect().width;
                s.style.setProperty('width', 'max-content', 'important');
                s.style.setProperty('max-width', 'none', 'important');
                const necesita = s.getBoundingClientRect().width;
                s.style.removeProperty('width');
                s.style.removeProperty('max-width');
                return ancho - necesita;
            });
            assert.ok(holgura >= 0, `${ancho} px: the longest option is cut by ${-holgura} px`);
        }
        await pagina.setViewportSize({ width: 1280, height: 900 });

        // The header opens everything published in the page; the root's own crumb is not shown.
        const verTodo = pagina.getByRole('link', { name: 'Ver todo lo publicado' });
        assert.equal(await verTodo.getAttribute('href'), `${BASE}/?host=#archivos`);
        await verTodo.click();
        await pagina.waitForFunction(() => document.getElementById('titulo-archivos').textContent === 'Todo lo publicado');
        assert.equal(await pagina.isVisible('#migas'), false);
        assert.equal(new URL(pagina.url()).search, '?host=');
        // On a fresh install the listing answers 404 until the first publication.
        await pagina.route(`${BASE}/uploads/`, (r) => r.fulfill({ status: 404, contentType: 'text/plain', body: '404 page not found\n' }));
        await pagina.click('#recargar');
        await pagina.waitForFunction(() => document.getElementById('resumen-archivos').textContent === 'Todavía no se ha publicado nada.');
        await pagina.unroute(`${BASE}/uploads/`);
        await pagina.goBack();
        await esperarCarpeta(pagina, 2);
        assert.equal(await pagina.isVisible('#migas'), true);
    });
});
