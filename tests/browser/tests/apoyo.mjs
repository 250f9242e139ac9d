// Shared set-up of the browser tests: the browser, the server's address and working directory,
// and the few steps that every test repeats (choose files, publish, wait for the rows).
import { randomBytes } from 'node:crypto';
import { mkdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const BASE = process.env.PUBLICADOR_URL ?? 'http://127.0.0.1:8080';
/** Working directory of the server under test: uploads/ lies inside it. */
export const DIR = process.env.PUBLICADOR_DIR;
export const ARTEFACTOS = fileURLToPath(new URL('../artifacts/', import.meta.url));
mkdirSync(ARTEFACTOS, { recursive: true });

export function lanzar() {
    return chromium.launch({
        executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
        args: [
            '--no-sandbox',
            '--disable-background-networking',
            '--disable-component-update',
            '--disable-sync',
            '--no-first-run',
        ],
    });
}

/** A fresh context (own storage) and a page opened at `ruta`. */
export async function abrir(navegador, ruta = '/', opciones = {}) {
    const contexto = await navegador.newContext({ baseURL: BASE, ...opciones });
    const pagina = await contexto.newPage();
    await pagina.goto(ruta);
    return { contexto, pagina };
}

/** A host value of its own for each test, so that tests never see each other's files. */
export function hostUnico(prefijo) {
    return `${prefijo}-${randomBytes(4).toString('hex')}`;
}

/** Bytes that survive no careless text handling: every byte value, then random data. */
export function bytesDePrueba(largo = 4096) {
    const b = Buffer.alloc(largo);
    for (let i = 0; i < 256 && i < largo; i++) b[i] = i;
    randomBytes(Math.max(0, largo - 256)).copy(b, 256);
    return b;
}

export function archivo(nombre, contenido = bytesDePrueba()) {
    return { name: nombre, mimeType: 'application/octet-stream', buffer: Buffer.from(contenido) };
}

export async function elegir(pagina, archivos) {
    await pagina.setInputFiles('#contenido', archivos);
}

export function filas(pagina) {
    return pagina.locator('#cola > li');
}

/** Waits until `n` rows have finished, published or failed, and returns their states. */
export async function esperarFilas(pagina, n, timeout = 20000) {
    await pagina.waitForFunction(
        (n) => {
            const f = document.querySelectorAll('#cola > li');
            return f.length === n &&
                Array.from(f).every((li) => ['hecho', 'error', 'cancelado'].includes(li.dataset.estado));
        },
        n,
        { timeout },
    );
    return pagina.locator('#cola > li').evaluateAll((f) => f.map((li) => li.dataset.estado));
}

/** Types the host value, chooses the files, presses "Publicar" and waits for every row. */
export async function publicar(pagina, host, archivos) {
    await pagina.fill('#host', host);
    await elegir(pagina, archivos);
    await pagina.click('#publicar');
    return esperarFilas(pagina, archivos.length);
}

/** Fetches a URL outside the page: status and body bytes. */
export async function traer(contexto, url) {
    const r = await contexto.request.get(url, { maxRedirects: 0 });
    return { status: r.status(), cuerpo: await r.body(), tipo: r.headers()['content-type'] };
}

/** Names shown in the "files of this host" panel, in the order shown. */
export function nombresDelPanel(pagina) {
    return pagina.locator('#lista-archivos a').allTextContents();
}

/** Collects the publish requests that the page sends. */
export function vigilarPublicaciones(pagina) {
    const peticiones = [];
    pagina.on('request', (r) => {
        if (new URL(r.url()).pathname === '/publicar') peticiones.push(r);
    });
    return peticiones;
}

/** Start and end of a finished request, in milliseconds, as the browser timed them. */
export async function intervalo(peticion) {
    await peticion.response();
    const t = peticion.timing();
    return { inicio: t.startTime, fin: t.startTime + t.responseEnd };
}
