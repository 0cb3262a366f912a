#!/usr/bin/env node
// Draws the page's images (logo, coins, game and community icons, backgrounds) on canvases in
// headless Chromium and writes them to src/assets/. The drawing is seeded, so a run reproduces the
// committed files. Usage: node scripts/make-images.mjs [name ...]   (default: every image)

import { writeFile, mkdir } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const assetsDir = path.join(root, 'src', 'assets');

// name -> [width, height, mime, quality]
const IMAGES = {
  'logo-velmora.png': [96, 96, 'image/png'],
  'icone-velmora-coin.png': [128, 128, 'image/png'],
  'icone-quill-coin.png': [96, 96, 'image/png'],
  'icone-l2.png': [128, 128, 'image/png'],
  'icone-sorrel.png': [128, 128, 'image/png'],
  'icone-falcon.png': [128, 128, 'image/png'],
  'icone-archeage.png': [128, 128, 'image/png'],
  'icone-site.png': [96, 96, 'image/png'],
  'icone-discord.png': [72, 72, 'image/png'],
  'fundo-l2.jpg': [1180, 720, 'image/jpeg', 0.8],
  'fundo-sorrel.jpg': [1180, 720, 'image/jpeg', 0.8],
  'fundo-falcon.jpg': [1180, 720, 'image/jpeg', 0.8],
  'fundo-archeage.jpg': [1180, 720, 'image/jpeg', 0.8],
};

// Everything below runs inside the page.
function drawingKit() {
  const TAU = Math.PI * 2;

  function rng(seed) {
    let a = seed >>> 0;
    return () => {
      a = (a + 0x6d2b79f5) >>> 0;
      let t = a;
      t = Math.imul(t ^ (t >>> 15), t | 1);
      t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
      return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    };
  }

  function goldGradient(ctx, x0, y0, x1, y1) {
    const g = ctx.createLinearGradient(x0, y0, x1, y1);
    g.addColorStop(0, '#fff1b8');
    g.addColorStop(0.35, '#e9c55a');
    g.addColorStop(0.7, '#b8901f');
    g.addColorStop(1, '#7a5a10');
    return g;
  }

  // A ridge line as a sum of seeded sines: smooth, mountain-like and repeatable.
  function ridge(width, base, amplitude, seed, roughness = 1) {
    const r = rng(seed);
    const waves = Array.from({ length: 6 }, (_, i) => ({
      f: (0.002 + r() * 0.004) * (i + 1) * roughness,
      p: r() * TAU,
      a: amplitude / (i + 1.2),
    }));
    const points = [];
    for (let x = 0; x <= width; x += 4) {
      let y = base;
      // the two broadest waves are folded so the crests come to peaks
      waves.forEach((w, i) => {
        const wave = Math.sin(x * w.f + w.p);
        y -= w.a * (i < 2 ? 1 - Math.abs(wave) : 0.5 + 0.5 * wave);
      });
      points.push([x, y]);
    }
    return points;
  }

  function fillRidge(ctx, points, height, fill) {
    ctx.beginPath();
    ctx.moveTo(0, height);
    for (const [x, y] of points) ctx.lineTo(x, y);
    ctx.lineTo(points[points.length - 1][0], height);
    ctx.closePath();
    ctx.fillStyle = fill;
    ctx.fill();
  }

  function sky(ctx, w, h, top, mid, horizon) {
    const g = ctx.createLinearGradient(0, 0, 0, h);
    g.addColorStop(0, top);
    g.addColorStop(0.45, mid);
    g.addColorStop(0.75, horizon);
    g.addColorStop(1, '#050507');
    ctx.fillStyle = g;
    ctx.fillRect(0, 0, w, h);
  }

  function glow(ctx, x, y, radius, color, alpha) {
    const g = ctx.createRadialGradient(x, y, 0, x, y, radius);
    g.addColorStop(0, color.replace('A', alpha));
    g.addColorStop(0.4, color.replace('A', alpha * 0.35));
    g.addColorStop(1, color.replace('A', 0));
    ctx.fillStyle = g;
    ctx.fillRect(x - radius, y - radius, radius * 2, radius * 2);
  }

  function stars(ctx, w, h, count, seed) {
    const r = rng(seed);
    for (let i = 0; i < count; i++) {
      const x = r() * w;
      const y = r() * h * 0.55;
      const s = r() < 0.1 ? 1.6 : 0.8;
      ctx.fillStyle = `rgba(255, 240, 210, ${0.15 + r() * 0.5})`;
      ctx.fillRect(x, y, s, s);
    }
  }

  function embers(ctx, w, h, count, seed, color) {
    const r = rng(seed);
    ctx.save();
    ctx.globalCompositeOperation = 'lighter';
    for (let i = 0; i < count; i++) {
      const x = r() * w;
      const y = h * 0.25 + r() * h * 0.75;
      const s = 0.6 + r() * 1.8;
      ctx.fillStyle = color.replace('A', (0.15 + r() * 0.5).toFixed(2));
      ctx.beginPath();
      ctx.arc(x, y, s, 0, TAU);
      ctx.fill();
    }
    ctx.restore();
  }

  function fog(ctx, w, y, height, color) {
    const g = ctx.createLinearGradient(0, y - height, 0, y + height);
    g.addColorStop(0, color.replace('A', 0));
    g.addColorStop(0.5, color.replace('A', 0.35));
    g.addColorStop(1, color.replace('A', 0));
    ctx.fillStyle = g;
    ctx.fillRect(0, y - height, w, height * 2);
  }

  // Fine grain: keeps the smooth gradients from banding once they are compressed.
  function grain(ctx, w, h, seed, amount) {
    const r = rng(seed);
    const image = ctx.getImageData(0, 0, w, h);
    const d = image.data;
    for (let i = 0; i < d.length; i += 4) {
      const n = (r() - 0.5) * amount;
      d[i] += n;
      d[i + 1] += n;
      d[i + 2] += n;
    }
    ctx.putImageData(image, 0, 0);
  }

  function crag(ctx, cx, topY, halfTop, halfBase, height, fill, seed) {
    const r = rng(seed);
    ctx.beginPath();
    ctx.moveTo(cx - halfBase, topY + height);
    for (let i = 0; i <= 8; i++) {
      const t = i / 8;
      ctx.lineTo(cx - halfBase + (halfBase - halfTop) * t + r() * 8, topY + height * (1 - t) + r() * 10 - 5);
    }
    ctx.lineTo(cx + halfTop, topY);
    for (let i = 0; i <= 8; i++) {
      const t = i / 8;
      ctx.lineTo(cx + halfTop + (halfBase - halfTop) * t + r() * 8, topY + height * t + r() * 10 - 5);
    }
    ctx.closePath();
    ctx.fillStyle = fill;
    ctx.fill();
  }

  function vignette(ctx, w, h) {
    const g = ctx.createRadialGradient(w * 0.6, h * 0.35, h * 0.2, w * 0.5, h * 0.5, w * 0.75);
    g.addColorStop(0, 'rgba(0,0,0,0)');
    g.addColorStop(1, 'rgba(0,0,0,0.65)');
    ctx.fillStyle = g;
    ctx.fillRect(0, 0, w, h);
  }

  function castle(ctx, cx, baseY, scale, fill, lights, seed) {
    const r = rng(seed);
    ctx.save();
    ctx.translate(cx, baseY);
    ctx.scale(scale, scale);
    ctx.fillStyle = fill;
    // curtain wall with crenellations
    ctx.fillRect(-150, -70, 300, 70);
    for (let x = -150; x < 150; x += 14) ctx.fillRect(x, -80, 8, 12);
    const towers = [
      [-160, 36, 150],
      [-95, 28, 190],
      [-30, 44, 270],
      [40, 30, 215],
      [105, 26, 165],
      [150, 34, 130],
    ];
    for (const [x, tw, th] of towers) {
      ctx.fillRect(x - tw / 2, -th, tw, th);
      ctx.beginPath();
      ctx.moveTo(x - tw / 2 - 6, -th);
      ctx.lineTo(x, -th - tw * 1.6);
      ctx.lineTo(x + tw / 2 + 6, -th);
      ctx.closePath();
      ctx.fill();
      ctx.fillRect(x - 1.5, -th - tw * 1.6 - 18, 3, 18);
    }
    ctx.fillStyle = lights;
    ctx.shadowColor = lights;
    ctx.shadowBlur = 8;
    for (const [x, tw, th] of towers) {
      for (let i = 0; i < 3; i++) {
        if (r() < 0.55) ctx.fillRect(x - 3, -th + 20 + i * 34, 6, 11);
      }
      void tw;
    }
    for (let i = 0; i < 7; i++) {
      if (r() < 0.6) ctx.fillRect(-130 + i * 40, -48, 5, 9);
    }
    ctx.restore();
  }

  function pine(ctx, x, baseY, height, fill) {
    ctx.fillStyle = fill;
    ctx.beginPath();
    const layers = 4;
    for (let i = 0; i < layers; i++) {
      const top = baseY - height + (i * height) / (layers + 0.5);
      const half = (height / 5) * (0.5 + i * 0.45);
      ctx.moveTo(x, top);
      ctx.lineTo(x - half, top + height / 2.6);
      ctx.lineTo(x + half, top + height / 2.6);
      ctx.closePath();
    }
    ctx.fill();
    ctx.fillRect(x - height / 40, baseY - height / 6, height / 20, height / 6);
  }

  // A soaring bird of prey seen from below: body plus two swept wings with fingered tips.
  function falcon(ctx, x, y, span, fill) {
    ctx.save();
    ctx.translate(x, y);
    ctx.scale(span / 200, span / 200);
    ctx.fillStyle = fill;
    ctx.beginPath();
    ctx.moveTo(0, -18);
    ctx.bezierCurveTo(12, -14, 20, -8, 40, -12);
    ctx.bezierCurveTo(70, -22, 92, -40, 104, -30);
    ctx.lineTo(96, -24);
    ctx.lineTo(106, -20);
    ctx.lineTo(94, -14);
    ctx.lineTo(100, -8);
    ctx.bezierCurveTo(70, -2, 40, 2, 14, 10);
    ctx.lineTo(18, 34);
    ctx.lineTo(0, 28);
    ctx.lineTo(-18, 34);
    ctx.lineTo(-14, 10);
    ctx.bezierCurveTo(-40, 2, -70, -2, -100, -8);
    ctx.lineTo(-94, -14);
    ctx.lineTo(-106, -20);
    ctx.lineTo(-96, -24);
    ctx.lineTo(-104, -30);
    ctx.bezierCurveTo(-92, -40, -70, -22, -40, -12);
    ctx.bezierCurveTo(-20, -8, -12, -14, 0, -18);
    ctx.closePath();
    ctx.fill();
    ctx.restore();
  }

  function ship(ctx, x, y, scale, fill) {
    ctx.save();
    ctx.translate(x, y);
    ctx.scale(scale, scale);
    ctx.fillStyle = fill;
    ctx.beginPath();
    ctx.moveTo(-60, 0);
    ctx.lineTo(60, 0);
    ctx.lineTo(44, 16);
    ctx.lineTo(-48, 16);
    ctx.closePath();
    ctx.fill();
    ctx.fillRect(-2, -80, 4, 80);
    ctx.fillRect(-32, -60, 3, 60);
    ctx.beginPath();
    ctx.moveTo(4, -76);
    ctx.quadraticCurveTo(40, -50, 6, -8);
    ctx.closePath();
    ctx.moveTo(-4, -72);
    ctx.quadraticCurveTo(-36, -44, -4, -10);
    ctx.closePath();
    ctx.moveTo(-28, -56);
    ctx.quadraticCurveTo(-52, -34, -28, -10);
    ctx.closePath();
    ctx.fill();
    ctx.restore();
  }

  // ----------------------------------------------------------------- backgrounds
  // The page shades everything but the area around 71% x 30% of the image, so each
  // scene keeps its subject there.

  const backgrounds = {
    'fundo-l2.jpg'(ctx, w, h) {
      sky(ctx, w, h, '#08070b', '#2a1a0a', '#6a3c12');
      stars(ctx, w, h, 260, 11);
      glow(ctx, w * 0.71, h * 0.34, 520, 'rgba(236, 170, 60, A)', 0.6);
      glow(ctx, w * 0.71, h * 0.36, 180, 'rgba(255, 214, 120, A)', 0.7);
      fillRidge(ctx, ridge(w, h * 0.6, 170, 3), h, '#24180b');
      fog(ctx, w, h * 0.58, 60, 'rgba(150, 100, 40, A)');
      crag(ctx, w * 0.71, h * 0.47, 104, 230, h * 0.3, '#100b07', 17);
      castle(ctx, w * 0.71, h * 0.47 + 2, 0.62, '#100b07', '#ffcf6a', 7);
      fog(ctx, w, h * 0.66, 50, 'rgba(120, 80, 30, A)');
      fillRidge(ctx, ridge(w, h * 0.76, 110, 5, 1.4), h, '#0b0805');
      fog(ctx, w, h * 0.78, 40, 'rgba(90, 60, 25, A)');
      fillRidge(ctx, ridge(w, h * 0.92, 90, 9, 2), h, '#050403');
      embers(ctx, w, h, 160, 21, 'rgba(255, 180, 70, A)');
      vignette(ctx, w, h);
      grain(ctx, w, h, 91, 6);
    },
    'fundo-sorrel.jpg'(ctx, w, h) {
      sky(ctx, w, h, '#0a0507', '#2a0d0c', '#5a2410');
      stars(ctx, w, h, 160, 12);
      glow(ctx, w * 0.71, h * 0.3, 380, 'rgba(230, 110, 50, A)', 0.5);
      ctx.fillStyle = '#f6d79a';
      ctx.shadowColor = 'rgba(255, 210, 140, 0.9)';
      ctx.shadowBlur = 40;
      ctx.beginPath();
      ctx.arc(w * 0.71, h * 0.28, 56, 0, Math.PI * 2);
      ctx.fill();
      ctx.shadowBlur = 0;
      fillRidge(ctx, ridge(w, h * 0.58, 120, 31), h, '#1c0b08');
      fog(ctx, w, h * 0.6, 50, 'rgba(140, 60, 30, A)');
      const r = rng(41);
      for (let i = 0; i < 90; i++) pine(ctx, r() * w, h * 0.64 + r() * 30, 70 + r() * 60, '#120706');
      fog(ctx, w, h * 0.72, 45, 'rgba(110, 45, 25, A)');
      for (let i = 0; i < 40; i++) pine(ctx, r() * w, h * 0.9 + r() * 40, 160 + r() * 120, '#060303');
      embers(ctx, w, h, 120, 22, 'rgba(255, 150, 70, A)');
      vignette(ctx, w, h);
      grain(ctx, w, h, 92, 6);
    },
    'fundo-falcon.jpg'(ctx, w, h) {
      sky(ctx, w, h, '#04060c', '#0e1a2c', '#3a3020');
      stars(ctx, w, h, 300, 13);
      glow(ctx, w * 0.7, h * 0.4, 480, 'rgba(220, 175, 90, A)', 0.55);
      fillRidge(ctx, ridge(w, h * 0.62, 150, 51, 1.6), h, '#14202e');
      fog(ctx, w, h * 0.6, 60, 'rgba(110, 130, 160, A)');
      fillRidge(ctx, ridge(w, h * 0.76, 130, 53, 2), h, '#0a0f18');
      glow(ctx, w * 0.71, h * 0.28, 200, 'rgba(255, 210, 130, A)', 0.35);
      falcon(ctx, w * 0.71, h * 0.27, 300, '#05070b');
      falcon(ctx, w * 0.58, h * 0.18, 70, 'rgba(5, 7, 11, 0.8)');
      falcon(ctx, w * 0.84, h * 0.16, 50, 'rgba(5, 7, 11, 0.7)');
      fog(ctx, w, h * 0.78, 50, 'rgba(60, 70, 90, A)');
      fillRidge(ctx, ridge(w, h * 0.88, 80, 57, 2.5), h, '#030406');
      vignette(ctx, w, h);
      grain(ctx, w, h, 92, 6);
    },
    'fundo-archeage.jpg'(ctx, w, h) {
      sky(ctx, w, h, '#03080a', '#0b2226', '#2f3a2a');
      stars(ctx, w, h, 280, 14);
      glow(ctx, w * 0.71, h * 0.3, 400, 'rgba(230, 190, 100, A)', 0.45);
      ctx.fillStyle = '#f3e3b5';
      ctx.shadowColor = 'rgba(255, 230, 170, 0.9)';
      ctx.shadowBlur = 50;
      ctx.beginPath();
      ctx.arc(w * 0.71, h * 0.26, 70, 0, Math.PI * 2);
      ctx.fill();
      ctx.shadowBlur = 0;
      const horizon = h * 0.56;
      fillRidge(ctx, ridge(w, horizon, 70, 61, 1.2), h, '#0a1a1c');
      const sea = ctx.createLinearGradient(0, horizon, 0, h);
      sea.addColorStop(0, '#0d2a2e');
      sea.addColorStop(1, '#020607');
      ctx.fillStyle = sea;
      ctx.fillRect(0, horizon, w, h - horizon);
      const r = rng(71);
      for (let i = 0; i < 160; i++) {
        const y = horizon + 6 + Math.pow(r(), 1.6) * (h - horizon);
        const spread = 40 + (y - horizon) * 0.5;
        const x = w * 0.71 + (r() - 0.5) * spread * 2;
        ctx.fillStyle = `rgba(245, 215, 140, ${0.08 + r() * 0.3})`;
        ctx.fillRect(x, y, 8 + r() * 40, 1.5);
      }
      ship(ctx, w * 0.6, horizon + 30, 1.1, '#030708');
      // a dark headland in the left foreground that slopes into the sea
      fillRidge(ctx, ridge(w, h * 0.9, 120, 67, 1.5).map(([x, y]) => [x, y + Math.max(0, x - w * 0.25) * 0.9]), h, '#020405');
      vignette(ctx, w, h);
      grain(ctx, w, h, 92, 6);
    },
  };

  // ----------------------------------------------------------------- icons

  function coin(ctx, s, face, rim, edge) {
    const c = s / 2;
    ctx.save();
    ctx.shadowColor = 'rgba(0,0,0,0.55)';
    ctx.shadowBlur = s * 0.05;
    ctx.shadowOffsetY = s * 0.02;
    ctx.beginPath();
    ctx.arc(c, c, s * 0.46, 0, TAU);
    ctx.fillStyle = edge;
    ctx.fill();
    ctx.restore();
    const outer = ctx.createLinearGradient(0, 0, s, s);
    for (const [stop, color] of rim) outer.addColorStop(stop, color);
    ctx.beginPath();
    ctx.arc(c, c, s * 0.44, 0, TAU);
    ctx.fillStyle = outer;
    ctx.fill();
    const inner = ctx.createRadialGradient(c - s * 0.12, c - s * 0.14, s * 0.02, c, c, s * 0.37);
    for (const [stop, color] of face) inner.addColorStop(stop, color);
    ctx.beginPath();
    ctx.arc(c, c, s * 0.35, 0, TAU);
    ctx.fillStyle = inner;
    ctx.fill();
    ctx.lineWidth = s * 0.018;
    ctx.strokeStyle = 'rgba(60, 40, 5, 0.55)';
    ctx.stroke();
    // rim notches
    ctx.strokeStyle = 'rgba(70, 45, 5, 0.35)';
    ctx.lineWidth = s * 0.012;
    for (let i = 0; i < 36; i++) {
      const a = (i / 36) * TAU;
      ctx.beginPath();
      ctx.moveTo(c + Math.cos(a) * s * 0.38, c + Math.sin(a) * s * 0.38);
      ctx.lineTo(c + Math.cos(a) * s * 0.43, c + Math.sin(a) * s * 0.43);
      ctx.stroke();
    }
  }

  // The "V" mark of the brand, as a polygon so it does not depend on installed fonts.
  function vMark(ctx, cx, cy, size, fill, shade) {
    const h = size;
    const w = size * 0.95;
    const pts = [
      [-w / 2, -h / 2],
      [-w / 2 + w * 0.27, -h / 2],
      [0, h * 0.2],
      [w / 2 - w * 0.27, -h / 2],
      [w / 2, -h / 2],
      [w * 0.08, h / 2],
      [-w * 0.08, h / 2],
    ];
    ctx.save();
    ctx.translate(cx, cy);
    if (shade) {
      ctx.translate(size * 0.03, size * 0.04);
      ctx.beginPath();
      pts.forEach(([x, y], i) => (i ? ctx.lineTo(x, y) : ctx.moveTo(x, y)));
      ctx.closePath();
      ctx.fillStyle = shade;
      ctx.fill();
      ctx.translate(-size * 0.03, -size * 0.04);
    }
    ctx.beginPath();
    pts.forEach(([x, y], i) => (i ? ctx.lineTo(x, y) : ctx.moveTo(x, y)));
    ctx.closePath();
    ctx.fillStyle = fill;
    ctx.fill();
    ctx.restore();
  }

  function tile(ctx, s, inner, outer) {
    const g = ctx.createRadialGradient(s * 0.5, s * 0.4, s * 0.05, s * 0.5, s * 0.5, s * 0.75);
    g.addColorStop(0, inner);
    g.addColorStop(1, outer);
    ctx.fillStyle = g;
    ctx.fillRect(0, 0, s, s);
    const shine = ctx.createLinearGradient(0, 0, 0, s);
    shine.addColorStop(0, 'rgba(255,255,255,0.08)');
    shine.addColorStop(0.5, 'rgba(255,255,255,0)');
    ctx.fillStyle = shine;
    ctx.fillRect(0, 0, s, s);
  }

  function goldStroke(ctx, s, width) {
    ctx.strokeStyle = goldGradient(ctx, 0, 0, s, s);
    ctx.lineWidth = width;
    ctx.lineCap = 'round';
    ctx.lineJoin = 'round';
    ctx.shadowColor = 'rgba(212, 175, 55, 0.6)';
    ctx.shadowBlur = s * 0.06;
  }

  const icons = {
    'logo-velmora.png'(ctx, s) {
      const c = s / 2;
      ctx.beginPath();
      ctx.moveTo(c, s * 0.04);
      ctx.lineTo(s * 0.94, c);
      ctx.lineTo(c, s * 0.96);
      ctx.lineTo(s * 0.06, c);
      ctx.closePath();
      ctx.fillStyle = '#120e06';
      ctx.fill();
      goldStroke(ctx, s, s * 0.06);
      ctx.stroke();
      ctx.shadowBlur = 0;
      vMark(ctx, c, c + s * 0.02, s * 0.46, goldGradient(ctx, 0, s * 0.25, 0, s * 0.75), 'rgba(0,0,0,0.6)');
    },
    'icone-velmora-coin.png'(ctx, s) {
      coin(
        ctx,
        s,
        [
          [0, '#fff0b0'],
          [0.45, '#e5bd4c'],
          [1, '#a87e18'],
        ],
        [
          [0, '#fbe08a'],
          [0.5, '#c99a2a'],
          [1, '#6e500d'],
        ],
        '#4a3408',
      );
      vMark(ctx, s / 2, s / 2 + s * 0.01, s * 0.34, '#8a6410', 'rgba(255, 240, 190, 0.7)');
    },
    'icone-quill-coin.png'(ctx, s) {
      coin(
        ctx,
        s,
        [
          [0, '#b9a4ff'],
          [0.5, '#6a4bc4'],
          [1, '#2e1d66'],
        ],
        [
          [0, '#fbe08a'],
          [0.5, '#c99a2a'],
          [1, '#6e500d'],
        ],
        '#2a1c05',
      );
      // quill feather
      ctx.save();
      ctx.translate(s / 2, s / 2);
      ctx.rotate(-Math.PI / 4);
      ctx.beginPath();
      ctx.moveTo(0, -s * 0.26);
      ctx.bezierCurveTo(s * 0.13, -s * 0.12, s * 0.09, s * 0.1, 0, s * 0.16);
      ctx.bezierCurveTo(-s * 0.09, s * 0.1, -s * 0.13, -s * 0.12, 0, -s * 0.26);
      ctx.fillStyle = goldGradient(ctx, -s * 0.1, -s * 0.2, s * 0.1, s * 0.2);
      ctx.fill();
      ctx.strokeStyle = '#5b3f0a';
      ctx.lineWidth = s * 0.025;
      ctx.beginPath();
      ctx.moveTo(0, -s * 0.2);
      ctx.lineTo(0, s * 0.27);
      ctx.stroke();
      ctx.restore();
    },
    'icone-l2.png'(ctx, s) {
      tile(ctx, s, '#4a1410', '#0a0405');
      goldStroke(ctx, s, s * 0.055);
      const c = s / 2;
      // shield
      ctx.beginPath();
      ctx.moveTo(c, s * 0.16);
      ctx.lineTo(s * 0.78, s * 0.26);
      ctx.quadraticCurveTo(s * 0.78, s * 0.66, c, s * 0.86);
      ctx.quadraticCurveTo(s * 0.22, s * 0.66, s * 0.22, s * 0.26);
      ctx.closePath();
      ctx.stroke();
      // sword
      ctx.beginPath();
      ctx.moveTo(c, s * 0.26);
      ctx.lineTo(c, s * 0.72);
      ctx.moveTo(s * 0.36, s * 0.58);
      ctx.lineTo(s * 0.64, s * 0.58);
      ctx.stroke();
      ctx.beginPath();
      ctx.arc(c, s * 0.76, s * 0.035, 0, TAU);
      ctx.fillStyle = '#e9c55a';
      ctx.fill();
    },
    'icone-sorrel.png'(ctx, s) {
      tile(ctx, s, '#123a24', '#03090a');
      goldStroke(ctx, s, s * 0.05);
      const c = s / 2;
      // a leaf with its veins
      ctx.beginPath();
      ctx.moveTo(c, s * 0.14);
      ctx.bezierCurveTo(s * 0.86, s * 0.32, s * 0.74, s * 0.72, c, s * 0.86);
      ctx.bezierCurveTo(s * 0.26, s * 0.72, s * 0.14, s * 0.32, c, s * 0.14);
      ctx.closePath();
      ctx.stroke();
      ctx.beginPath();
      ctx.moveTo(c, s * 0.24);
      ctx.lineTo(c, s * 0.9);
      for (let i = 0; i < 3; i++) {
        const y = s * (0.4 + i * 0.13);
        ctx.moveTo(c, y + s * 0.06);
        ctx.lineTo(c - s * 0.16, y - s * 0.04);
        ctx.moveTo(c, y + s * 0.06);
        ctx.lineTo(c + s * 0.16, y - s * 0.04);
      }
      ctx.stroke();
    },
    'icone-falcon.png'(ctx, s) {
      tile(ctx, s, '#16284a', '#03050a');
      ctx.shadowColor = 'rgba(212, 175, 55, 0.6)';
      ctx.shadowBlur = s * 0.06;
      falcon(ctx, s / 2, s * 0.5, s * 0.86, goldGradient(ctx, 0, s * 0.3, 0, s * 0.7));
    },
    'icone-archeage.png'(ctx, s) {
      tile(ctx, s, '#0f3a3a', '#020808');
      goldStroke(ctx, s, s * 0.04);
      const c = s / 2;
      ctx.beginPath();
      ctx.arc(c, c, s * 0.34, 0, TAU);
      ctx.stroke();
      ctx.shadowBlur = 0;
      // compass star
      ctx.beginPath();
      for (let i = 0; i < 8; i++) {
        const a = (i / 8) * TAU - Math.PI / 2;
        const r = i % 2 === 0 ? s * 0.3 : s * 0.1;
        ctx.lineTo(c + Math.cos(a) * r, c + Math.sin(a) * r);
      }
      ctx.closePath();
      ctx.fillStyle = goldGradient(ctx, 0, 0, s, s);
      ctx.fill();
      ctx.beginPath();
      ctx.arc(c, c, s * 0.04, 0, TAU);
      ctx.fillStyle = '#0b2222';
      ctx.fill();
    },
    'icone-site.png'(ctx, s) {
      goldStroke(ctx, s, s * 0.065);
      const c = s / 2;
      const r = s * 0.38;
      ctx.beginPath();
      ctx.arc(c, c, r, 0, TAU);
      ctx.moveTo(c - r, c);
      ctx.lineTo(c + r, c);
      ctx.stroke();
      ctx.beginPath();
      ctx.ellipse(c, c, r * 0.45, r, 0, 0, TAU);
      ctx.stroke();
      ctx.beginPath();
      ctx.moveTo(c - r * 0.85, c - r * 0.48);
      ctx.quadraticCurveTo(c, c - r * 0.36, c + r * 0.85, c - r * 0.48);
      ctx.moveTo(c - r * 0.85, c + r * 0.48);
      ctx.quadraticCurveTo(c, c + r * 0.36, c + r * 0.85, c + r * 0.48);
      ctx.stroke();
    },
    'icone-discord.png'(ctx, s) {
      // a chat face: rounded pad with two eyes, in the community's blue-violet
      const c = s / 2;
      ctx.fillStyle = '#7b86f5';
      ctx.shadowColor = 'rgba(123, 134, 245, 0.55)';
      ctx.shadowBlur = s * 0.06;
      ctx.beginPath();
      ctx.moveTo(s * 0.2, s * 0.3);
      ctx.quadraticCurveTo(c, s * 0.14, s * 0.8, s * 0.3);
      ctx.quadraticCurveTo(s * 0.96, s * 0.56, s * 0.86, s * 0.76);
      ctx.quadraticCurveTo(s * 0.74, s * 0.84, s * 0.66, s * 0.84);
      ctx.lineTo(s * 0.6, s * 0.74);
      ctx.quadraticCurveTo(c, s * 0.78, s * 0.4, s * 0.74);
      ctx.lineTo(s * 0.34, s * 0.84);
      ctx.quadraticCurveTo(s * 0.26, s * 0.84, s * 0.14, s * 0.76);
      ctx.quadraticCurveTo(s * 0.04, s * 0.56, s * 0.2, s * 0.3);
      ctx.closePath();
      ctx.fill();
      ctx.shadowBlur = 0;
      ctx.fillStyle = '#0e0e12';
      for (const x of [0.37, 0.63]) {
        ctx.beginPath();
        ctx.ellipse(s * x, s * 0.55, s * 0.075, s * 0.09, 0, 0, TAU);
        ctx.fill();
      }
    },
  };

  window.renderImage = (name, width, height, mime, quality) => {
    const canvas = document.createElement('canvas');
    canvas.width = width;
    canvas.height = height;
    const ctx = canvas.getContext('2d');
    if (backgrounds[name]) backgrounds[name](ctx, width, height);
    else icons[name](ctx, width);
    return canvas.toDataURL(mime, quality);
  };
}

const wanted = process.argv.slice(2);
const names = wanted.length ? wanted : Object.keys(IMAGES);
for (const name of names) if (!IMAGES[name]) throw new Error('unknown image ' + name);

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run'],
});
try {
  const page = await browser.newPage();
  await page.setContent('<!DOCTYPE html><html><body></body></html>');
  await page.evaluate(`(${drawingKit.toString()})()`);
  await mkdir(assetsDir, { recursive: true });
  for (const name of names) {
    const [width, height, mime, quality] = IMAGES[name];
    const dataUrl = await page.evaluate(([n, w, h, m, q]) => window.renderImage(n, w, h, m, q), [name, width, height, mime, quality]);
    const bytes = Buffer.from(dataUrl.slice(dataUrl.indexOf(',') + 1), 'base64');
    await writeFile(path.join(assetsDir, name), bytes);
    console.log(`${name}\t${width}x${height}\t${bytes.length} bytes`);
  }
} finally {
  await browser.close();
}
