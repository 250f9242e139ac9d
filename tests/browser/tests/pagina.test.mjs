// The page as a whole: without JavaScript, at a deeper path, the curl line, accessibility,
// keyboard use and layout at narrow and wide screens.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';

import {
    abrir, archivo, ARTEFACTOS, BASE, bytesDePrueba, esperarFilas, filas, hostUnico, lanzar,
    nombresDelPanel, publicar, traer, violacionesAxe,
} from './apoyo.mjs';

let navegador;
before(async () => {
    navegador = await lanzar();
});
after(async () => {
    await navegador?.close();
});

test('sin JavaScript el formulario publica y devuelve el recibo', async () => {
    const host = hostUnico('sinjs');
    const { contexto, pagina } = await abrir(navegador, '/', { javaScriptEnabled: false });
    try {
        const contenido = bytesDePrueba(20000);
        await pagina.fill('#host', host);
        await pagina.setInputFiles('#contenido', archivo('plano.bin', contenido));
        const [respuesta] = await Promise.all([pagina.waitForNavigation(), pagina.click('#publicar')]);
        assert.equal(new URL(respuesta.url()).pathname, '/publicar');
        assert.equal(respuesta.status(), 200);
        const recibo = JSON.parse(await respuesta.text());
        assert.equal(recibo.exito, true);
        assert.equal(recibo.host, host);
        assert.match(recibo.fecha, /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$/);
        assert.ok((await traer(contexto, `${BASE}/uploads/${host}/plano.bin`)).cuerpo.equals(contenido));
    } finally {
        await contexto.close();
    }
});

test('abierta en /a/b/ la página publica y enlaza con rutas absolutas', async () => {
    const host = hostUnico('rutas');
    const { contexto, pagina } = await abrir(navegador, `/a/b/?host=${host}`);
    try {
        assert.deepEqual(await publicar(pagina, host, [archivo('hondo.txt', 'hondo\n')]), ['hecho']);
        const enlace = await filas(pagina).first().locator('a.enlace-archivo').getAttribute('href');
        assert.equal(enlace, `${BASE}/uploads/${host}/hondo.txt`);
        assert.equal((await traer(contexto, enlace)).cuerpo.toString(), 'hondo\n');
        await pagina.waitForFunction(() => document.querySelectorAll('#lista-archivos a').length === 1);
        assert.deepEqual(await nombresDelPanel(pagina), ['hondo.txt']);
        // Nothing on the page points at a relative address.
        const relativas = await pagina.evaluate(() => Array.from(document.querySelectorAll('[href], [action], [src]'))
            .map((e) => e.getAttribute('href') ?? e.getAttribute('action') ?? e.getAttribute('src'))
            .filter((u) => !/^(\/|https?:|data:|#)/.test(u)));
        assert.deepEqual(relativas, []);
    } finally {
        await contexto.close();
    }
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
            const { contexto, pagina } = await abrir(navegador);
            try {
                await pagina.fill('#host', c.host);
                const orden = await pagina.inputValue('#curl');
                assert.equal(orden, c.orden(c.host));
                writeFileSync(path.join(carpeta, 'archivo'), `desde curl ${i}\n`);
                const { stdout } = await promisify(execFile)('bash', ['-c', orden], { cwd: carpeta });
                assert.equal(JSON.parse(stdout).host, c.host);
                const guardado = `${BASE}/uploads/${encodeURIComponent(c.host)}/archivo`;
                assert.equal((await traer(contexto, guardado)).cuerpo.toString(), `desde curl ${i}\n`);
            } finally {
                await contexto.close();
            }
        }
    } finally {
        rmSync(carpeta, { recursive: true, force: true });
    }

    // With the clipboard API (a secure context), and without it (plain HTTP on another machine).
    for (const sinApi of [false, true]) {
        const contexto = await navegador.newContext({ baseURL: BASE });
        try {
            await contexto.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: BASE });
            if (sinApi) await contexto.addInitScript(() => delete Navigator.prototype.clipboard);
            const pagina = await contexto.newPage();
            await pagina.goto('/?host=portapapeles');
            await pagina.click('#copiar');
            await pagina.waitForFunction(() => document.getElementById('copiar-estado').textContent !== '');
            assert.equal(await pagina.textContent('#copiar-estado'), 'Copiado.', sinApi ? 'fallback' : 'clipboard API');
            if (!sinApi) {
                assert.equal(await pagina.evaluate(() => navigator.clipboard.readText()), await pagina.inputValue('#curl'));
            }
        } finally {
            await contexto.close();
        }
    }
});

/** A page with something in every part: a published file, a failed one, the host's files. */
async function paginaConContenido(contexto) {
    const host = hostUnico('contenido');
    const pagina = await contexto.newPage();
    await pagina.goto('/');
    await publicar(pagina, host, [archivo('informe anual.pdf', bytesDePrueba(3000)), archivo('..', 'x')]);
    await pagina.waitForFunction(() => document.querySelectorAll('#lista-archivos a').length === 1);
    await pagina.setInputFiles('#contenido', [archivo('notas.txt', 'notas\n')]);
    return pagina;
}

test('axe-core no encuentra infracciones, en claro y en oscuro, con el aviso abierto', async () => {
    for (const colorScheme of ['light', 'dark']) {
        const contexto = await navegador.newContext({ baseURL: BASE, colorScheme });
        try {
            const vacia = await contexto.newPage();
            await vacia.goto('/?host=');
            assert.deepEqual(await violacionesAxe(vacia), [], `${colorScheme}, empty page`);

            const pagina = await paginaConContenido(contexto);
            assert.deepEqual(await violacionesAxe(pagina), [], `${colorScheme}, with rows`);

            await pagina.setInputFiles('#contenido', [archivo('informe anual.pdf', 'otra\n')]);
            await pagina.click('#publicar');
            await pagina.getByRole('dialog').waitFor();
            assert.deepEqual(await violacionesAxe(pagina), [], `${colorScheme}, warning open`);
        } finally {
            await contexto.close();
        }
    }
});

test('con el teclado: orden de tabulación, foco visible y publicar con Intro', async () => {
    const host = hostUnico('teclado');
    const { contexto, pagina } = await abrir(navegador, `/?host=${host}`);
    try {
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
    } finally {
        await contexto.close();
    }
});

test('se ve bien de 320 a 1280 px: sin desbordes; capturas de 1280 y 375 px', async () => {
    for (const colorScheme of ['light', 'dark']) {
        const contexto = await navegador.newContext({ baseURL: BASE, colorScheme, viewport: { width: 1280, height: 900 } });
        try {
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
        } finally {
            await contexto.close();
        }
    }
});
