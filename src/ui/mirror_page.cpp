// The live mirror's page: one self-contained HTML document with a small
// terminal emulator that draws the event stream and posts the keys. It
// loads nothing from elsewhere and sends its input only to its own origin.
#include <stddef.h>

#include "ui/mirror.h"

// Holds a whole terminal display as one string: markup, styles and the script that turns terminal
// output into coloured text. A stream message is base64; b64 and a streaming decoder make text of
// it, feed walks that as a state machine, and put, csi and lf change the cell grid scr and the
// cursor cx, cy. The changes reach the screen through dirty, which asks for at most one draw per
// animation frame. A size event starts over with a fresh grid and an empty scroll-back. In the
// other direction, key and text events go through send as POST requests.
extern const char morvek_mirror_page[] = R"MIRROR(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>morvek terminal</title>
<style>
html,body{margin:0;height:100%;background:#0b0b0b;color:#d3d7cf;overflow:hidden}
#wrap{position:absolute;inset:6px;overflow-y:auto}
pre{margin:0;font-family:monospace;font-size:13px;line-height:1.2;white-space:pre}
#in{position:fixed;left:0;top:0;width:1px;height:1px;opacity:0;border:0;padding:0}
.b{font-weight:bold}.d{opacity:.6}.i{font-style:italic}.u{text-decoration:underline}
</style></head><body>
<div id="wrap"><pre id="sb"></pre><pre id="scr"></pre></div>
<textarea id="in" autocomplete="off" autocapitalize="off" spellcheck="false"></textarea>
<script>
"use strict";
var P=["#000000","#cc0000","#4e9a06","#c4a000","#3465a4","#75507b","#06989a","#d3d7cf",
"#555753","#ef2929","#8ae234","#fce94f","#729fcf","#ad7fa8","#34e2e2","#eeeeec"];
function c256(n){if(n<16)return P[n];if(n<232){n-=16;var l=[0,95,135,175,215,255];
return "rgb("+l[Math.floor(n/36)]+","+l[Math.floor(n/6)%6]+","+l[n%6]+")";}
var g=8+10*(n-232);return "rgb("+g+","+g+","+g+")";}
var COLS=80,ROWS=24,AMB=1,scr,sb=[],cx=0,cy=0,top_=0,bot=23,sv=[0,0],cur=true,hold=0,holdT=0;
var A={fg:null,bg:null,b:0,d:0,i:0,u:0,r:0};
function blank(){return {c:" ",fg:A.fg,bg:A.bg,b:0,d:0,i:0,u:0,r:0};}
function row(){var r=[];for(var i=0;i<COLS;i++)r.push(blank());return r;}
function reset(){scr=[];for(var i=0;i<ROWS;i++)scr.push(row());cx=cy=0;top_=0;bot=ROWS-1;}
function inr(x,a,b){return x>=a&&x<=b;}
var WIDE=[[0x1100,0x115F],[0x2E80,0x303E],[0x3041,0x33FF],[0x3400,0x4DBF],[0x4E00,0x9FFF],[0xA000,0xA4CF],
[0xAC00,0xD7A3],[0xF900,0xFAFF],[0xFE30,0xFE4F],[0xFF00,0xFF60],[0xFFE0,0xFFE6]];
var AMBR=[[0xA1,0xFE],[0x2010,0x2027],[0x2030,0x205E],[0x2160,0x2188],[0x2190,0x23FF],[0x2460,0x24FF],[0x25A0,0x26FF]];
function wid(cp){if(cp<32||inr(cp,0x7F,0x9F))return 0;
if(inr(cp,0x300,0x36F)||inr(cp,0x200B,0x200F)||cp==0xFE0F||inr(cp,0x20D0,0x20FF))return 0;
for(var k=0;k<WIDE.length;k++)if(inr(cp,WIDE[k][0],WIDE[k][1]))return 2;
if(cp>=0x1F300&&cp<=0x1FAFF)return 2;
if(AMB==2)for(k=0;k<AMBR.length;k++)if(inr(cp,AMBR[k][0],AMBR[k][1]))return 2;return 1;}
function scrollUp(n){for(var k=0;k<n;k++){var r=scr.splice(top_,1)[0];if(top_==0){sb.push(r);if(sb.length>3000)sb.shift();}
scr.splice(bot,0,row());}}
function scrollDown(n){for(var k=0;k<n;k++){scr.splice(bot,1);scr.splice(top_,0,row());}}
function lf(){if(cy==bot)scrollUp(1);else if(cy<ROWS-1)cy++;}
function put(ch,w){if(w==0){if(cx>0)scr[cy][cx-1].c+=ch;return;}
if(cx+w>COLS){cx=0;lf();}var c=scr[cy][cx];c.c=ch;c.fg=A.fg;c.bg=A.bg;c.b=A.b;c.d=A.d;c.i=A.i;c.u=A.u;c.r=A.r;
if(w==2&&cx+1<COLS){scr[cy][cx+1]={c:"",fg:A.fg,bg:A.bg,b:0,d:0,i:0,u:0,r:A.r};}cx+=w;}
function clamp(){if(cx<0)cx=0;if(cx>COLS-1)cx=COLS-1;if(cy<0)cy=0;if(cy>ROWS-1)cy=ROWS-1;}
function sgr(p){if(!p.length)p=[0];for(var i=0;i<p.length;i++){var n=p[i];
if(n==0){A={fg:null,bg:null,b:0,d:0,i:0,u:0,r:0};}else if(n==1)A.b=1;else if(n==2)A.d=1;else if(n==3)A.i=1;
else if(n==4)A.u=1;else if(n==7)A.r=1;else if(n==22){A.b=0;A.d=0;}else if(n==23)A.i=0;else if(n==24)A.u=0;
else if(n==27)A.r=0;else if(n>=30&&n<=37)A.fg=P[n-30];else if(n==39)A.fg=null;else if(n>=40&&n<=47)A.bg=P[n-40];
else if(n==49)A.bg=null;else if(n>=90&&n<=97)A.fg=P[n-82];else if(n>=100&&n<=107)A.bg=P[n-92];
else if(n==38||n==48){var v=null;if(p[i+1]==5){v=c256(p[i+2]|0);i+=2;}
else if(p[i+1]==2){v="rgb("+(p[i+2]|0)+","+(p[i+3]|0)+","+(p[i+4]|0)+")";i+=4;}if(n==38)A.fg=v;else A.bg=v;}}}
function erase(r,a,b){for(var x=a;x<b;x++)scr[r][x]=blank();}
function csi(priv,p,f){var n=p.length?p[0]:0,m=n||1;
if(priv=="?"){if(n==25)cur=(f=="h");else if(n==2026){if(f=="h"){hold=1;holdT=Date.now();}else{hold=0;dirty();}}return;}
switch(f){case "m":sgr(p);break;case "H":case "f":cy=(p[0]||1)-1;cx=(p[1]||1)-1;clamp();break;
case "A":cy-=m;clamp();break;case "B":cy+=m;clamp();break;case "C":cx+=m;clamp();break;case "D":cx-=m;clamp();break;
case "E":cy+=m;cx=0;clamp();break;case "F":cy-=m;cx=0;clamp();break;case "G":cx=m-1;clamp();break;
case "d":cy=m-1;clamp();break;
case "J":if(n==0){erase(cy,cx,COLS);for(var y=cy+1;y<ROWS;y++)erase(y,0,COLS);}
else if(n==1){erase(cy,0,cx+1);for(y=0;y<cy;y++)erase(y,0,COLS);}
else{for(y=0;y<ROWS;y++)erase(y,0,COLS);if(n==3)sb=[];}break;
case "K":if(n==0)erase(cy,cx,COLS);else if(n==1)erase(cy,0,cx+1);else erase(cy,0,COLS);break;
case "r":top_=(p[0]||1)-1;bot=(p[1]||ROWS)-1;if(bot>ROWS-1)bot=ROWS-1;if(top_>=bot){top_=0;bot=ROWS-1;}cx=cy=0;break;
case "s":sv=[cx,cy];break;case "u":cx=sv[0];cy=sv[1];break;
case "L":if(cy>=top_&&cy<=bot){var t=top_;top_=cy;scrollDown(m);top_=t;}break;
case "M":if(cy>=top_&&cy<=bot){t=top_;top_=cy;for(var k=0;k<m;k++){var r=scr.splice(top_,1)[0];scr.splice(bot,0,row());}top_=t;}break;
case "P":for(k=0;k<m;k++){scr[cy].splice(cx,1);scr[cy].push(blank());}break;
case "@":for(k=0;k<m;k++){scr[cy].splice(cx,0,blank());scr[cy].pop();}break;
case "S":scrollUp(m);break;case "T":scrollDown(m);break;}}
var st=0,buf="",priv="";
function feed(s){for(var i=0;i<s.length;i++){var ch=s[i],cp=s.codePointAt(i);if(cp>0xFFFF){ch=s.substr(i,2);i++;}
if(st==0){if(ch=="\x1b"){st=1;continue;}if(ch=="\r"){cx=0;continue;}if(ch=="\n"){cx=0;lf();continue;}
if(ch=="\b"){if(cx>0)cx--;continue;}if(ch=="\t"){cx=Math.min(COLS-1,(Math.floor(cx/8)+1)*8);continue;}
if(cp==7||cp<32)continue;if(cp==0xFFFD)continue;put(ch,wid(cp));}
else if(st==1){if(ch=="["){st=2;buf="";priv="";}else if(ch=="]"){st=4;}else if("()*+".indexOf(ch)>=0){st=3;}
else{if(ch=="7")sv=[cx,cy];else if(ch=="8"){cx=sv[0];cy=sv[1];}else if(ch=="M"){if(cy==top_)scrollDown(1);else if(cy>0)cy--;}st=0;}}
else if(st==3){st=0;}
else if(st==4){if(ch=="\x07")st=0;else if(ch=="\x1b")st=5;}
else if(st==5){st=(ch=="\\")?0:4;}
else if(st==2){if(buf==""&&"?>=".indexOf(ch)>=0&&!priv){priv=ch;continue;}
if((ch>="0"&&ch<="9")||ch==";"||ch==":"){buf+=ch;continue;}
var p=buf.length?buf.split(/[;:]/).map(function(x){return parseInt(x,10)||0;}):[];csi(priv,p,ch);st=0;}}
dirty();}
function esc(t){return t.replace(/&/g,"&amp;").replace(/</g,"&lt;");}
function html(r,y){var o="",last="",run="";for(var x=0;x<r.length;x++){var c=r[x];if(c.c==="")continue;
var fg=c.fg,bg=c.bg,inv=c.r||(cur&&y===cy&&x===cx);if(inv){var t=fg||"#d3d7cf";fg=bg||"#0b0b0b";bg=t;}
var key=(fg||"")+"|"+(bg||"")+c.b+c.d+c.i+c.u;if(key!==last){if(run)o+="</span>";
var cls=(c.b?"b ":"")+(c.d?"d ":"")+(c.i?"i ":"")+(c.u?"u":"");
o+="<span class=\""+cls+"\" style=\""+(fg?"color:"+fg+";":"")+(bg?"background:"+bg:"")+"\">";run=1;last=key;}
o+=esc(c.c);}if(run)o+="</span>";return o;}
var pend=false,wrap=document.getElementById("wrap"),S=document.getElementById("scr"),B=document.getElementById("sb");
function dirty(){if(pend)return;pend=true;requestAnimationFrame(draw);}
function draw(){pend=false;if(hold&&Date.now()-holdT<150){dirty();return;}
var stick=wrap.scrollHeight-wrap.scrollTop-wrap.clientHeight<4;var o=[];
for(var y=0;y<ROWS;y++)o.push(html(scr[y],y));S.innerHTML=o.join("\n");
var s=[];for(var k=0;k<sb.length;k++)s.push(html(sb[k],-1));B.innerHTML=s.length?s.join("\n")+"\n":"";
if(stick)wrap.scrollTop=wrap.scrollHeight;}
function fit(){var probe=document.createElement("span");probe.textContent="MMMMMMMMMM";S.appendChild(probe);
var fs=parseFloat(getComputedStyle(S).fontSize)||13;var w=probe.getBoundingClientRect().width/10/fs;S.removeChild(probe);if(!w)w=0.6;
var f=Math.max(4,Math.floor(Math.min((innerWidth-12)/(COLS*w),(innerHeight-12)/(ROWS*1.2))));
S.style.fontSize=B.style.fontSize=f+"px";}
var dec=new TextDecoder("utf-8");
function b64(s){var bin=atob(s),u=new Uint8Array(bin.length);for(var i=0;i<bin.length;i++)u[i]=bin.charCodeAt(i);return u;}
reset();fit();dirty();
var es=new EventSource("stream");
es.onmessage=function(e){feed(dec.decode(b64(e.data),{stream:true}));};
es.addEventListener("size",function(e){var v=e.data.split(",").map(Number);COLS=v[0]||80;ROWS=v[1]||24;AMB=v[2]==2?2:1;
reset();sb=[];fit();var fr=v[3]|0;if(fr>=1&&fr<=ROWS-1){top_=0;bot=ROWS-fr-1;cx=cy=0;}dirty();});
var q=[],busy=false;
function send(t){q.push(t);if(busy)return;busy=true;var body=q.join("");q=[];
fetch("input",{method:"POST",headers:{"X-Morvek-Input":"1"},body:body}).finally(function(){busy=false;if(q.length)send("");});}
var I=document.getElementById("in"),comp=false;
function focus(){I.focus();}addEventListener("click",focus);addEventListener("focus",focus);focus();
I.addEventListener("compositionstart",function(){comp=true;});
I.addEventListener("compositionend",function(e){comp=false;if(e.data)send(e.data);I.value="";});
I.addEventListener("input",function(){if(comp)return;if(I.value)send(I.value);I.value="";});
var KEYS={Enter:"\r",Backspace:"\x7f",Escape:"\x1b",ArrowUp:"\x1b[A",ArrowDown:"\x1b[B",ArrowRight:"\x1b[C",
ArrowLeft:"\x1b[D",Home:"\x1b[H",End:"\x1b[F",Delete:"\x1b[3~"};
I.addEventListener("keydown",function(e){if(comp||e.isComposing)return;var k=e.key;
if(e.ctrlKey&&!e.altKey&&k.length==1&&/[a-z]/i.test(k)){send(String.fromCharCode(k.toUpperCase().charCodeAt(0)-64));e.preventDefault();return;}
if(k=="Tab"){send(e.shiftKey?"\x1b[Z":"\t");e.preventDefault();return;}
if(KEYS[k]){send(KEYS[k]);e.preventDefault();}});
addEventListener("resize",function(){fit();dirty();});
</script></body></html>
)MIRROR";
// The array ends in a NUL that is not part of the page, hence the minus 1. The length has to be
// computed here, where the initializer fixes the array's size: the header declares the array
// without one, so sizeof would not compile for code that sees only that declaration. It also
// follows edits to the page by itself.
extern const size_t morvek_mirror_page_len = sizeof morvek_mirror_page - 1;
