// Every view of the page checked with axe-core and captured at 375 and 1280 px, in the light and
// the dark scheme. Its own file, so that these long tests run beside the others.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
    archivo, BASE, bytesDePrueba, capturar, carpetaEnDisco, conContexto, elegir, esperarCarpeta, esperarFilas,
    hostUnico, intermediario, navegadorCompartido, nuevoContexto, publicar, violacionesAxe, EN_FIREFOX,
} from './apoyo.mjs';

/** A folder with a bit of everything, for the views below. */
async function carpetaDeMuestra(pagina) {
    const host = hostUnico('muestra');
    const png = await pagina.evaluate(() => {
        const c = document.createElement('canvas');
        c.width = 480;
        c.height = 320;
        const g = c.getContext('2d');
        const degradado = g.createLinearGradient(0, 0, 480, 320);
        degradado.addColorStop(0, '#1f55c9');
        degradado.addColorStop(1, '#7fd69b');
        g.fillStyle = degradado;
        g.fillRect(0, 0, 480, 320);
        return c.toDataURL('image/png').split(',')[1];
    });
    carpetaEnDisco(host, {
        'atardecer en la playa.png': Buffer.from(png, 'base64'),
        'notas de la reunión.txt': 'Orden del día\n1. Presupuesto\n2. Calendario\n',
        'canción de cuna.mp3': bytesDePrueba(3_400_000),
        'informe anual 2025.pdf': bytesDePrueba(820_000),
        'fotos del viaje/playa.jpg': 'x',
    });
    return host;
}

// Every view checked with axe and captured in both schemes and widths is Chromium's part: the
// same document again in Firefox would double the suite's time (its axe is run in pagina.test.mjs).
// There no browser is launched for this file.
const VISTAS_EN_CHROMIUM = EN_FIREFOX && 'every view and its screenshots are taken in Chromium';
const navegador = EN_FIREFOX ? null : navegadorCompartido();

test('cada vista sin infracciones de axe, con capturas a 375 y 1280 px, en claro y en oscuro', { skip: VISTAS_EN_CHROMIUM }, async () => {
    const preparacion = await navegador().newContext({ baseURL: BASE });
    const host = await carpetaDeMuestra(await preparacion.newPage());
    await preparacion.close();
    const tamanos = {
        movil: { viewport: { width: 375, height: 812 }, isMobile: true, hasTouch: true },
        escritorio: { viewport: { width: 1280, height: 900 } },
    };
    for (const colorScheme of ['light', 'dark']) {
        for (const [nombreTamano, opciones] of Object.entries(tamanos)) {
            const contexto = await nuevoContexto(navegador(), { baseURL: BASE, colorScheme, ...opciones });
            const cual = `${nombreTamano} ${colorScheme}`;
            const captura = (vista, pagina, completa = true) =>
                capturar(pagina, `${vista}-${opciones.viewport.width}-${colorScheme}.png`, { completa });
            try {
                const pagina = await contexto.newPage();
                await pagina.goto(`/?host=${host}`);
                await esperarCarpeta(pagina, 5);
                assert.deepEqual(await violacionesAxe(pagina), [], `${cual}: folder`);
                await captura('carpeta', pagina);

                await pagina.click('#lista-archivos >> text=atardecer en la playa.png');
                await pagina.waitForFunction(() => document.querySelector('#vista-contenido img')?.complete);
                assert.deepEqual(await violacionesAxe(pagina), [], `${cual}: preview`);
                await captura('vista-previa', pagina, false);
                await pagina.click('#vista-qr');
                await pagina.locator('#compartir').waitFor();
                assert.deepEqual(await violacionesAxe(pagina), [], `${cual}: share`);
                await captura('compartir', pagina, false);
                await pagina.click('#compartir-cerrar');
                await pagina.click('#vista-cerrar');

                await pagina.click('#publicar');
                assert.deepEqual(await violacionesAxe(pagina), [], `${cual}: nothing chosen`);
                await captura('sin-archivos', pagina);

                const otro = hostUnico('lote');
                const enviados = Array.from({ length: 8 }, (_, i) => archivo(`foto ${i + 1}.jpg`, bytesDePrueba(2000)));
                await publicar(pagina, otro, enviados);
                await pagina.waitForFunction(() => document.getElementById('lote-tiempo').textContent === 'Terminado');
                await elegir(pagina, [archivo('documento.odt', bytesDePrueba(12000))]);
                // A folder whose files collide once their folders are gone.
                await pagina.evaluate(() => {
                    const archivoEn = (ruta) => ({
                        name: ruta.split('/').pop(), fullPath: '/' + ruta, isFile: true, isDirectory: false,
                        file: (bien) => bien(new File(['x'], ruta.split('/').pop())),
                    });
                    const carpeta = {
                        name: 'vacaciones', fullPath: '/vacaciones', isDirectory: true, isFile: false,
                        createReader: () => {
                            let leido = false;
                            return {
                                readEntries: (bien) => {
                                    bien(leido ? [] : [archivoEn('vacaciones/portada.jpg'), archivoEn('vacaciones/día 2/portada.jpg')]);
                                    leido = true;
                                },
                            };
                        },
                    };
                    const evento = new Event('drop', { bubbles: true, cancelable: true });
                    Object.defineProperty(evento, 'dataTransfer', {
                        value: { types: ['Files'], items: [{ kind: 'file', webkitGetAsEntry: () => carpeta, getAsFile: () => null }], files: [] },
                    });
                    document.body.dispatchEvent(evento);
                });
                await pagina.locator('#aviso-carpetas').waitFor();
                assert.deepEqual(await violacionesAxe(pagina), [], `${cual}: batch and folder warning`);
                await captura('lote', pagina);
            } finally {
                await contexto.close();
            }
        }
    }
});

test('estados nuevos sin infracciones de axe, con capturas a 375 y 1280 px, en claro y en oscuro', { skip: VISTAS_EN_CHROMIUM }, async () => {
    const preparacion = await nuevoContexto(navegador(), { baseURL: BASE });
    const host = await carpetaDeMuestra(await preparacion.newPage());
    await preparacion.close();
    const linea = await intermediario();
    const tamanos = {
        movil: { viewport: { width: 375, height: 812 }, isMobile: true, hasTouch: true },
        escritorio: { viewport: { width: 1280, height: 900 } },
    };
    try {
        for (const colorScheme of ['light', 'dark']) {
            for (const [nombreTamano, opciones] of Object.entries(tamanos)) {
                const cual = `${nombreTamano} ${colorScheme}`;
                await conContexto(navegador(), { baseURL: linea.origen, colorScheme, ...opciones }, async (contexto) => {
                    const captura = (vista, pagina, completa = true) =>
                        capturar(pagina, `${vista}-${opciones.viewport.width}-${colorScheme}.png`, { completa });
                    const pagina = await contexto.newPage();
                    // A subfolder open: the page says where files will go.
                    await pagina.goto(`/?host=${host}&ruta=${encodeURIComponent('fotos del viaje')}`);
                    await esperarCarpeta(pagina, 1);
                    assert.deepEqual(await violacionesAxe(pagina), [], `${cual}: subfolder and destination`);
                    await captura('subcarpeta', pagina);

                    // Names that exist already, with a choice for each and one for all.
                    const existentes = ['notas de la reunión.txt', 'informe anual 2025.pdf'];
                    await elegir(pagina, existentes.map((n) => archivo(n, 'nuevo\n')));
                    await pagina.click('#publicar');
                    await pagina.locator('#aviso-todos').waitFor();
                    assert.deepEqual(await violacionesAxe(pagina), [], `${cual}: names that exist`);
                    await captura('repetidos', pagina, false);
                    await pagina.getByRole('button', { name: 'Cancelar' }).click();
                    for (const n of existentes) await pagina.getByRole('button', { name: `Quitar «${n}» de la lista` }).click();

                    // The line cut in the middle of a batch: it waits for the server.
                    await pagina.fill('#host', hostUnico('corte'));
                    linea.limitar(2 * 1024 * 1024);
                    await elegir(pagina, Array.from({ length: 4 }, (_, i) => archivo(`parte ${i + 1}.bin`, bytesDePrueba(1024 * 1024))));
                    await pagina.click('#publicar');
                    await pagina.waitForFunction(() => document.querySelector('#cola > li[data-estado="hecho"]'));
                    linea.cortar();
                    await pagina.waitForFunction(() => /^Sin conexión/.test(document.getElementById('lote-tiempo').textContent));
                    assert.deepEqual(await violacionesAxe(pagina), [], `${cual}: connection lost`);
                    await captura('sin-conexion', pagina, false);
                    linea.limitar(Infinity);
                    linea.restablecer();
                    await esperarFilas(pagina, 4, 30000);
                });
            }
        }
    } finally {
        await linea.cerrar();
    }
});
